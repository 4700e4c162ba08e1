// The search script endpoints as the controller calls them, with stand-in scripts run by the real
// node that echo what they get (the shipped scripts are tested end to end); a child's standard
// input larger than a pipe holds; the page template engine and its cache.

#include "peer/qrdata.h"
#include "webapi/childprocess.h"
#include "webapi/htmltemplate.h"
#include "webapi/scripts.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using namespace api;

namespace {

// A node program that copies its standard input to its output, so each search script answers with
// exactly the JSON it was handed.
const char kEcho[] = "process.stdin.pipe(process.stdout);\n";

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

} // namespace

class TstScripts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void scriptInput_data();
    void scriptInput();
    void missingScriptAnswersNothing();
    void childInputLargerThanAPipe();

    void templateRender_data();
    void templateRender();
    void languages_data();
    void languages();
    void templateCacheLanguagesAndExpiry();
    void compiledInTemplate();

private:
    QTemporaryDir m_programDir;
    QTemporaryDir m_workDir;
    QString m_oldCwd;
    WebSettings m_settings;
};

void TstScripts::initTestCase()
{
    QVERIFY(m_programDir.isValid() && m_workDir.isValid());
    // The echo scripts are run by node, so it must be on the PATH.
    QVERIFY(!QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty());
    for (const char *name : {"find.js", "findsc.js"})
        QVERIFY(writeFile(m_programDir.filePath(QLatin1String(name)), kEcho));
    // find.so is looked up in the current directory, hence the directory change just below.
    QVERIFY(writeFile(m_workDir.filePath(QStringLiteral("find.so")), kEcho));
    m_oldCwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_workDir.path()));
    m_settings.programDir = m_programDir.path();
    m_settings.dbHost = QStringLiteral("db.example");
    m_settings.dbPort = 3307;
    m_settings.dbUser = QStringLiteral("u");
    // A quote in the password checks that it is escaped when written into JSON.
    m_settings.dbPassword = QStringLiteral("p\"w");
    m_settings.dbName = QStringLiteral("zerix");
}

void TstScripts::cleanupTestCase()
{
    // Restores the working directory changed in initTestCase.
    QDir::setCurrent(m_oldCwd);
}

void TstScripts::scriptInput_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("relayed");
    QTest::addColumn<bool>("lite");
    // Each row gives the path, whether the endpoint parks the request in the relay, and lite mode.
    QTest::newRow("find.js") << QByteArray("/user/fnkukei") << false << false;
    QTest::newRow("findsc.js") << QByteArray("/user/fnckukei") << true << false;
    QTest::newRow("find.so, lite") << QByteArray("/user/fnokukei") << false << true;
}

void TstScripts::scriptInput()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, relayed);
    QFETCH(bool, lite);
    qrData relay(0);
    ApiContext ctx;
    ctx.lite = lite;
    ctx.settings = &m_settings;
    ctx.relay = &relay;
    ctx.relayPort = 4567;
    ctx.path = path;
    ctx.method = "POST";
    // Parameters cannot stand in for the server's own members.
    const ParamMap params{{"id", "3"},
                          {"name", "b\xc3\xa4ll \"<x>\""},
                          {"sqlme", "mine"},
                          {"__path", "/elsewhere"},
                          {"__key", "9"}};
    // The path picks which of the three endpoints is called directly, without going through
    // routing.
    Endpoint endpoint = path == "/user/fnkukei"    ? findScript
                        : path == "/user/fnckukei" ? findScriptRelay
                                                   : findScriptWorkDir;
    const QByteArray body = endpoint(ctx, params);
    const QJsonObject got = QJsonDocument::fromJson(body).object();
    QVERIFY2(!got.isEmpty(), body.constData());
    // The object went out indented.
    QVERIFY(body.contains("\n    \""));

    QCOMPARE(got.value("id").toString(), QStringLiteral("3"));
    QCOMPARE(got.value("name").toString(), QStringLiteral("b\u00e4ll \"<x>\""));
    // __path holds the request path, whatever the parameter of that name said.
    QCOMPARE(got.value("__path").toString(), QString::fromLatin1(path));
    // The client's "sqlme" value is replaced by an object of the database settings; sqlmedbk is 0
    // in lite mode and 1 otherwise.
    const QJsonObject sqlme = got.value("sqlme").toObject();
    QCOMPARE(sqlme, QJsonObject({{"sqlmeip", "db.example"},
                                 {"sqlmeport", 3307},
                                 {"sqlmeusername", "u"},
                                 {"sqlmepasswd", "p\"w"},
                                 {"sqlmebasename", "zerix"},
                                 {"sqlmedbk", lite ? 0 : 1}}));
    // Without the relay, the given __key passes through unchanged, no __port is added and nothing
    // is parked.
    if (!relayed) {
        QCOMPARE(got.value("__key").toString(), QStringLiteral("9"));
        QVERIFY(!got.contains("__port"));
        QCOMPARE(relay.size(), 0);
        return;
    }
    // With the relay, __port is the context's relayPort and __key becomes a number, the key under
    // which the request was parked.
    QCOMPARE(got.value("__port").toInt(), 4567);
    QVERIFY(got.value("__key").isDouble());
    // The relay holds the request's parameters, and nothing of the database settings.
    QByteArray parked;
    QVERIFY(relay.take(got.value("__key").toInt(), &parked));
    const QJsonObject parkedObj = QJsonDocument::fromJson(parked).object();
    // The parked copy keeps the client's own sqlme and has exactly as many members as the
    // parameters, so no database setting is added.
    QCOMPARE(parkedObj.value("sqlme").toString(), QStringLiteral("mine"));
    QCOMPARE(parkedObj.value("name").toString(), QStringLiteral("b\u00e4ll \"<x>\""));
    QCOMPARE(parkedObj.size(), params.size());
}

void TstScripts::missingScriptAnswersNothing()
{
    QTemporaryDir empty;
    WebSettings settings = m_settings;
    // An empty program directory means findsc.js does not exist.
    settings.programDir = empty.path();
    qrData relay(0);
    ApiContext ctx;
    ctx.settings = &settings;
    ctx.relay = &relay;
    ctx.path = "/user/fnckukei";
    // The warning must be declared, or QTest reports it as unexpected.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^search script missing:")));
    QCOMPARE(findScriptRelay(ctx, {{"id", "1"}}), QByteArray());
    // Nothing was parked for a script that does not exist.
    QCOMPARE(relay.size(), 0);
}

void TstScripts::childInputLargerThanAPipe()
{
    QByteArray input;
    // Numbered lines up to at least 1 MiB, far more than a pipe buffer holds.
    for (int i = 0; input.size() < 1024 * 1024; ++i)
        input += QByteArray::number(i) + '\n';
    ChildOptions options;
    options.input = input;
    // The output cap is set well above the input size so that nothing is truncated.
    options.maxOutput = 4 * input.size();
    // cat writes as it reads, so unless runChild drains the output while still feeding the input,
    // both pipes fill and the run stalls.
    const ChildRun run = runChild(QStringLiteral("cat"), {}, options);
    QVERIFY(run.succeeded());
    QCOMPARE(run.output.size(), input.size());
    QVERIFY(run.output == input);
}

void TstScripts::templateRender_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("loops");     // "name=count"
    QTest::addColumn<QStringList>("variables"); // "name=value"
    QTest::addColumn<QString>("expected");
    QTest::newRow("variable") << "<p>{path}</p>" << QStringList() << QStringList{"path=/a"} << "<p>/a</p>";
    // All five of < > " ' & are escaped, inside an attribute as in text.
    QTest::newRow("escaped")
        << "<p title=\"{v}\">{v}</p>" << QStringList() << QStringList{"v=<script>\"'&"}
        << "<p title=\"&lt;script&gt;&quot;&#39;&amp;\">&lt;script&gt;&quot;&#39;&amp;</p>";
    // Unknown names, names with other characters and empty braces are left exactly as written.
    QTest::newRow("unknown left alone")
        << "{a}{b} {c:d} {}" << QStringList() << QStringList{"a=1"} << "1{b} {c:d} {}";
    // A substituted value is not scanned again: a's value "{b}" is output literally, although b is
    // set.
    QTest::newRow("value not expanded again")
        << "{a}{b}" << QStringList() << QStringList{"a={b}", "b=2"} << "{b}2";
    // In the first pass h.n stands for h0.n, in the second for h1.n; values inside loops are
    // escaped too.
    QTest::newRow("loop") << "<ul>{loop h}<li>{h.n}={h.v}</li>{end h}</ul>" << QStringList{"h=2"}
                          << QStringList{"h0.n=a", "h0.v=1", "h1.n=b", "h1.v=<"}
                          << "<ul><li>a=1</li><li>b=&lt;</li></ul>";
    // A count of 0 removes the loop body entirely.
    QTest::newRow("loop of none") << "x{loop h}<li>{h.n}</li>{end h}y" << QStringList{"h=0"} << QStringList()
                                  << "xy";
    // The same loop may appear more than once, and each copy is expanded with the same count.
    QTest::newRow("loop twice") << "{loop h}{h.n}{end h}-{loop h}{h.n}{end h}" << QStringList{"h=2"}
                                << QStringList{"h0.n=a", "h1.n=b"} << "ab-ab";
    // An unclosed loop stays as text with a warning, and {h.n} outside any loop is read as an
    // ordinary variable.
    QTest::newRow("unclosed loop left alone")
        << "{loop h}{h.n}" << QStringList{"h=2"} << QStringList{"h.n=z"} << "{loop h}z";
}

void TstScripts::templateRender()
{
    QFETCH(QString, text);
    QFETCH(QStringList, loops);
    QFETCH(QStringList, variables);
    QFETCH(QString, expected);
    HtmlTemplate t(text, QStringLiteral("test"));
    // The warning is expected only for the unclosed-loop row.
    if (QTest::currentDataTag() == QLatin1String("unclosed loop left alone"))
        QTest::ignoreMessage(QtWarningMsg, "HtmlTemplate: loop h not closed in test");
    for (const QString &l : loops)
        t.loop(l.section(QLatin1Char('='), 0, 0), l.section(QLatin1Char('='), 1).toInt());
    for (const QString &v : variables)
        t.setVariable(v.section(QLatin1Char('='), 0, 0), v.section(QLatin1Char('='), 1));
    QCOMPARE(t.render(), expected);
}

void TstScripts::languages_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QStringList>("expected");
    // Equal or falling weights keep the header's order, and tags come out lower-cased.
    QTest::newRow("browser") << QByteArray("de-DE,de;q=0.9,en;q=0.8") << QStringList{"de-de", "de", "en"};
    // Sorted by weight: fr without q counts as 1 and so comes before en at 0.5.
    QTest::newRow("by weight") << QByteArray("en;q=0.5, fr") << QStringList{"fr", "en"};
    // A weight of 0 means refused, so de is dropped.
    QTest::newRow("refused with q=0") << QByteArray("de;q=0,en") << QStringList{"en"};
    // Tags with path characters are dropped, so a language can never move the template lookup into
    // another directory.
    QTest::newRow("path characters dropped") << QByteArray("../../etc/passwd,x/y,en") << QStringList{"en"};
    QTest::newRow("wildcard dropped") << QByteArray("*") << QStringList();
    QTest::newRow("empty") << QByteArray() << QStringList();
}

void TstScripts::languages()
{
    QFETCH(QByteArray, header);
    QFETCH(QStringList, expected);
    QCOMPARE(TemplateCache::languages(header), expected);
}

void TstScripts::templateCacheLanguagesAndExpiry()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("demo.tpl"), "plain {x}"));
    QVERIFY(writeFile(dir.filePath("demo-de.tpl"), "deutsch {x}"));
    QVERIFY(writeFile(dir.filePath("demo-de-at.tpl"), "oesterreich {x}"));
    QSettings settings(dir.filePath("config.ini"), QSettings::IniFormat);
    settings.beginGroup("templates");
    // "." is taken relative to the ini file's directory, as directory() shows below.
    settings.setValue("path", ".");
    settings.setValue("cacheTime", 300);
    settings.sync();
    TemplateCache cache(&settings);
    QCOMPARE(cache.directory(), QDir(dir.path()).absolutePath());

    // The most specific file wins: de-AT finds demo-de-at.tpl.
    QCOMPARE(cache.get("demo", "de-AT,en").render(), QStringLiteral("oesterreich {x}"));
    // With no file for de-ch, the base language de is used.
    QCOMPARE(cache.get("demo", "de-CH").render(), QStringLiteral("deutsch {x}"));
    // fr has no file, so the next language, de, is used despite its low weight.
    QCOMPARE(cache.get("demo", "fr, de;q=0.1").render(), QStringLiteral("deutsch {x}"));
    QCOMPARE(cache.get("demo", "fr").render(), QStringLiteral("plain {x}"));
    // "../demo-de" is dropped by languages(), which leaves the plain template.
    QCOMPARE(cache.get("demo", "../demo-de").render(), QStringLiteral("plain {x}"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no template nothere")));
    // A missing template gives a null HtmlTemplate and a warning.
    QVERIFY(cache.get("nothere", "").isNull());

    // Served from memory until its time is up, then read again.
    QVERIFY(writeFile(dir.filePath("demo.tpl"), "changed"));
    // Right after the file changes, the cached copy is still served.
    QCOMPARE(cache.get("demo", "").render(), QStringLiteral("plain {x}"));
    // With cacheTime 300 the new content must appear within this 5-second wait, which holds only
    // if the value counts milliseconds.
    QTRY_COMPARE_WITH_TIMEOUT(cache.get("demo", "").render(), QStringLiteral("changed"), 5000);
}

void TstScripts::compiledInTemplate()
{
    // A cache built without settings still finds a demo template built into the program.
    TemplateCache cache;
    HtmlTemplate t = cache.get("demo", "de");
    QVERIFY(!t.isNull());
    QVERIFY(t.source().endsWith(QLatin1String("demo-de.tpl")));
    t.setVariable("path", "/template<b>");
    // One header row whose name and value land in table cells; the value must come out escaped.
    t.loop("header", 1);
    t.setVariable("header0.name", "x-a");
    t.setVariable("header0.value", "<script>");
    const QString page = t.render();
    QVERIFY(page.contains(QLatin1String("/template&lt;b&gt;")));
    QVERIFY(page.contains(QLatin1String("<td>x-a</td><td>&lt;script&gt;</td>")));
    // The loop markup itself is consumed by rendering.
    QVERIFY(!page.contains(QLatin1String("{loop")));
}

QTEST_MAIN(TstScripts)
#include "tst_scripts.moc"
