#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

// Runs crashprobe, which installs the crash handler and faults on purpose, and checks the record
// it leaves behind.
class TstCrash : public QObject {
    Q_OBJECT

    struct Run {
        int exitCode = -1;
        QProcess::ExitStatus status = QProcess::CrashExit;
        QString log;
    };

    static Run runProbe(const QString &dir, const QString &mode)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A zone eight hours east of UTC with no tzdata needed: the name must be local time.
        env.insert(QStringLiteral("TZ"), QStringLiteral("XST-8"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(CRASHPROBE_PATH), {dir, mode});
        Run r;
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        r.exitCode = p.exitCode();
        r.status = p.exitStatus();
        r.log = QString::fromUtf8(p.readAll());
        return r;
    }

private slots:
    void writesRecord_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("addr"); // expected errAddr, empty: not checked

        QTest::newRow("segv") << "segv" << int(SIGSEGV) << "10";
        QTest::newRow("abort") << "abort" << int(SIGABRT) << "";
        QTest::newRow("stack overflow") << "overflow" << int(SIGSEGV) << "";
    }

    void writesRecord()
    {
        QFETCH(QString, mode);
        QFETCH(int, signal);
        QFETCH(QString, addr);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(8 * 3600).addSecs(-1);
        const Run r = runProbe(dir.path(), mode);
        const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(8 * 3600).addSecs(1);

        QCOMPARE(r.status, QProcess::NormalExit);
        QCOMPARE(r.exitCode, 128 + signal);

        const QStringList lines = r.log.split(QLatin1Char('\n'));
        QVERIFY2(lines.contains(QStringLiteral("errCode: ") + QString::number(signal, 16)),
                 qPrintable(r.log));
        if (!addr.isEmpty())
            QVERIFY2(lines.contains(QStringLiteral("errAddr: ") + addr), qPrintable(r.log));
        const QRegularExpression hexLine(QStringLiteral("^(errAddr|errFlag|errPara): [0-9a-f]+$"));
        for (const char *tag : {"errAddr: ", "errFlag: ", "errPara: "}) {
            const QStringList found = lines.filter(QLatin1String(tag));
            QCOMPARE(found.size(), 1);
            QVERIFY2(hexLine.match(found.first()).hasMatch(), qPrintable(found.first()));
        }
        QVERIFY(lines.contains(QStringLiteral("exit er4")));
        QVERIFY(!r.log.contains(QLatin1String("hDumpFile == null")));

        const QDir dmp(dir.filePath(QStringLiteral("dmp")));
        const QStringList files = dmp.entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        const QString name = files.first();
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}_\\d\\d_\\d\\d_\\d\\d_\\d\\d_\\d\\d\\.dmp$"))
                     .match(name)
                     .hasMatch(),
                 qPrintable(name));
        QDateTime stamp = QDateTime::fromString(name.left(19), QStringLiteral("yyyy_MM_dd_hh_mm_ss"));
        stamp.setTimeSpec(Qt::UTC);
        QVERIFY2(stamp >= before.addSecs(0) && stamp <= after, qPrintable(name));

        QFile f(dmp.filePath(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString record = QString::fromUtf8(f.readAll());
        QVERIFY2(record.startsWith(QStringLiteral("signal: %1 (").arg(signal)), qPrintable(record));
        QVERIFY(record.contains(QRegularExpression(QStringLiteral("\nthread: [1-9]\\d*\n"))));
        if (!addr.isEmpty())
            QVERIFY(record.contains(QStringLiteral("\naddress: ") + addr + QLatin1Char('\n')));
        // Symbolised frames follow the header; the probe's own binary appears in them.
        const QString trace = record.mid(record.indexOf(QLatin1String("backtrace:\n")));
        QVERIFY2(trace.count(QLatin1Char('\n')) > 2, qPrintable(record));
        QVERIFY2(trace.contains(QLatin1String("crashprobe")), qPrintable(record));
    }

    // "dmp" taken by a plain file: no record can be written, the log and exit still happen.
    void unwritableDirectory()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile blocker(dir.filePath(QStringLiteral("dmp")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        const Run r = runProbe(dir.path(), QStringLiteral("segv"));
        QCOMPARE(r.status, QProcess::NormalExit);
        QCOMPARE(r.exitCode, 128 + SIGSEGV);
        QVERIFY2(r.log.contains(QLatin1String("errCode: b\n")), qPrintable(r.log));
        QVERIFY(r.log.contains(QLatin1String("hDumpFile == null\n")));
        QVERIFY(r.log.contains(QLatin1String("exit er4\n")));
    }
};

QTEST_GUILESS_MAIN(TstCrash)
#include "tst_crash.moc"
