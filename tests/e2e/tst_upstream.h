#pragma once

// Declared apart from its definitions so that moc never reads the raw-string requests.

#include <QObject>

class TstE2eUpstream : public QObject {
    Q_OBJECT
private slots:
    void lowerServerMirrorsUpperServer();
};
