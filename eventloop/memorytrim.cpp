#include "eventloop/memorytrim.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace memorytrim {

namespace {

int g_delayMs = kDefaultDelayMs;

// Created on first use, a child of the application object (main thread only).
QTimer *timer()
{
    static QPointer<QTimer> t;
    if (!t && QCoreApplication::instance()) {
        t = new QTimer(QCoreApplication::instance());
        t->setSingleShot(true);
        QObject::connect(t, &QTimer::timeout, [] { trimNow(); });
    }
    return t;
}

} // namespace

void noteRelease()
{
    QTimer *t = timer();
    if (t && !t->isActive())
        t->start(g_delayMs);
}

bool trimNow()
{
#if defined(__GLIBC__)
    return malloc_trim(0) != 0;
#else
    return false;
#endif
}

void setDelay(int ms)
{
    g_delayMs = ms > 0 ? ms : kDefaultDelayMs;
}

} // namespace memorytrim
