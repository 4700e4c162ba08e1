#include "tests/common/testserver.h"

#include <QDir>
#include <QTcpServer>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

// The real speakerd binary: configuration choice, fallbacks and that it stays up.
class TstSpeakerd : public QObject {
    Q_OBJECT

private slots:
    // No config.ini at all: every default applies, "LocalIP Error" is logged, the server runs.
    void startsWithoutConfig()
    {
        // The default ports are fixed; another server on this machine would make this a bind test.
        for (int port : {3333, 7682, 6000, 6002, 7681, 6004, 6003, 6006}) {
            QTcpServer probe;
            if (!probe.listen(QHostAddress::Any, quint16(port)))
                QSKIP(qPrintable(QStringLiteral("default port %1 is in use").arg(port)));
        }
        TestServer srv;
        QVERIFY(srv.start());
        QVERIFY2(srv.waitForOutput(QStringLiteral("speakerd: ready")), qPrintable(srv.output()));
        const QString out = srv.output();
        QVERIFY(out.contains(QStringLiteral("Use config: ") + srv.filePath(QStringLiteral("config.ini"))));
        QVERIFY(out.contains(QLatin1String("LocalIP Error")));
        QVERIFY(out.contains(QLatin1String("preurl: http://192.168.1.100:12080/")));
        QTest::qWait(500);
        QVERIFY2(srv.isRunning(), qPrintable(srv.output()));
    }

    // The argument names the only file read; secrets in it never reach the console.
    void readsOnlyTheNamedFile()
    {
        TestServer srv;
        srv.set(QStringLiteral("preurl"), QStringLiteral("http://config-ini.invalid/"));
        srv.writeConfig();

        srv.set(QStringLiteral("preurl"), QStringLiteral("http://other-ini.invalid/"));
        srv.set(QStringLiteral("LocalIP"), QStringLiteral("10.20.30.40"));
        const QStringList secrets = {
            QStringLiteral("db-secret-4711"), QStringLiteral("redis-secret-4712"),
            QStringLiteral("sqlite-secret-4713"),
            QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
                           "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff")};
        srv.set(QStringLiteral("task_passwd"), secrets[0]);
        srv.set(QStringLiteral("RedisAUTH"), secrets[1]);
        srv.set(QStringLiteral("SqliteKey"), secrets[2]);
        srv.set(QStringLiteral("HashKey"), secrets[3]);
        srv.writeConfig(QStringLiteral("other.ini"));

        QVERIFY(srv.start({QStringLiteral("other.ini"), QStringLiteral("ignored.ini")}));
        QVERIFY2(srv.waitForOutput(QStringLiteral("speakerd: ready")), qPrintable(srv.output()));
        QTest::qWait(300);
        QVERIFY2(srv.isRunning(), qPrintable(srv.output()));
        const QString out = srv.output();
        QVERIFY(out.contains(QLatin1String("Use config: other.ini")));
        QVERIFY(out.contains(QLatin1String("preurl: http://other-ini.invalid/")));
        QVERIFY(!out.contains(QLatin1String("config-ini.invalid")));
        QVERIFY(!out.contains(QLatin1String("LocalIP Error")));
        for (const QString &s : secrets)
            QVERIFY2(!out.contains(s), qPrintable(s));
    }

    // Full mode records a fatal signal; media-only mode leaves it to the platform.
    void crashRecordOnlyInFullMode_data()
    {
        QTest::addColumn<bool>("mediaOnly");
        QTest::newRow("full") << false;
        QTest::newRow("media only") << true;
    }

    void crashRecordOnlyInFullMode()
    {
        QFETCH(bool, mediaOnly);
        TestServer srv;
        srv.set(QStringLiteral("isonly_media"), mediaOnly);
        srv.writeConfig();
        QVERIFY(srv.start());
        QVERIFY2(srv.waitForOutput(QStringLiteral("speakerd: ready")), qPrintable(srv.output()));

        ::kill(pid_t(srv.process().processId()), SIGSEGV);
        QVERIFY(srv.process().waitForFinished(10000));
        const QString out = srv.output();
        const QStringList dumps = QDir(srv.filePath(QStringLiteral("dmp"))).entryList(QDir::Files);
        if (mediaOnly) {
            // The platform's handling: a crash, or the sanitizer's report and exit in test builds.
            QVERIFY(srv.process().exitStatus() == QProcess::CrashExit || srv.process().exitCode() != 0);
            QVERIFY(!out.contains(QLatin1String("exit er4")));
            QVERIFY(dumps.isEmpty());
        } else {
            QCOMPARE(srv.process().exitStatus(), QProcess::NormalExit);
            QCOMPARE(srv.process().exitCode(), 128 + SIGSEGV);
            QVERIFY2(out.contains(QLatin1String("errCode: b\n")), qPrintable(out));
            QVERIFY(out.contains(QLatin1String("exit er4\n")));
            QCOMPARE(dumps.size(), 1);
        }
    }
};

QTEST_GUILESS_MAIN(TstSpeakerd)
#include "tst_speakerd.moc"
