/*
 * Declares the Qt Test fixture for end-to-end command tests: private slots are run as test cases
 * in declaration order, each *_data slot supplies rows to the slot of the same stem, and all cases
 * share one TestServer, two simulated devices and one serial left registered without a control
 * connection.
 */
#pragma once

// Declared apart from its definitions so that moc never reads the raw-string requests.

#include "tests/common/testserver.h"
#include "tools/devsim/simdevice.h"

#include <QObject>
#include <memory>

class TstE2eCommands : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls these once, before the first and after the last test slot.
    void initTestCase();
    void cleanupTestCase();

    void protocolErrors_data();
    void protocolErrors();
    void listings();
    void deviceCommands_data();
    void deviceCommands();
    void broadcastRows();
    void groupFormSnlistWins();
    void useingDisableTwice();

    void framedPort_data();
    void framedPort();
    void framedPortSilentCasesKeepServing();
    void unframedPort_data();
    void unframedPort();
    void inputEvents();
    void inputEventRefusals_data();
    void inputEventRefusals();
    void speakerctlTool();
    void portThatCannotBind_data();
    void portThatCannotBind();

private:
    QByteArray ps2(const QByteArray &json);
    QString serverKey() const;

    std::unique_ptr<TestServer> m_srv;
    std::unique_ptr<SimDevice> m_a;
    std::unique_ptr<SimDevice> m_b;
    QString m_offlineSn; // registered, control connection gone
};
