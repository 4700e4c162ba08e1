#pragma once

// An HttpListener on a free loopback port with a [listener] group written to a temporary
// configuration file, and a request handler made of a function.

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QVariantMap>

#include <functional>
#include <memory>

#include "http/httplistener.h"
#include "http/httprequesthandler.h"
#include "schedule/sqlite.h"

class FunctionHandler : public HttpRequestHandler {
public:
    using Fn = std::function<void(HttpRequest &, HttpResponse &)>;
    explicit FunctionHandler(Fn fn) : m_fn(std::move(fn)) {}
    void service(HttpRequest &request, HttpResponse &response) override { m_fn(request, response); }

private:
    Fn m_fn;
};

class HttpTestServer {
public:
    // values: keys of group "listener" (host and port default to 127.0.0.1 and a free port).
    // listenNow false: the caller puts files in place first, then calls start().
    HttpTestServer(HttpRequestHandler *requestHandler, const QVariantMap &values, bool listenNow = true)
        : handler(requestHandler)
    {
        const QString path = dir.filePath(QStringLiteral("config.ini"));
        {
            QSettings ini(path, QSettings::IniFormat);
            ini.beginGroup(QStringLiteral("listener"));
            ini.setValue(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
            ini.setValue(QStringLiteral("port"), 0);
            for (auto it = values.cbegin(); it != values.cend(); ++it)
                ini.setValue(it.key(), it.value());
        }
        settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
        settings->beginGroup(QStringLiteral("listener"));
        if (listenNow)
            start();
    }
    bool start()
    {
        listener = std::make_unique<HttpListener>(settings.get(), handler);
        if (database)
            listener->setDatabase(*database);
        ok = listener->listen();
        port = listener->serverPort();
        return ok;
    }
    QString filePath(const QString &name) const { return dir.filePath(name); }

    HttpRequestHandler *handler;
    const sqlite *database = nullptr; // handlers open their own connections like this one
    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<HttpListener> listener;
    bool ok = false;
    quint16 port = 0;
};
