// The web API's routing as data: every row of the tables reachable by its own prefix, the method
// rules, and the parameter map (form fields or a uniapp JSON body).

#include "webapi/apiserve.h"
#include "webapi/routes.h"

#include <QtTest>

using namespace api;

// Registers Controller with the meta-type system so it can serve as a QTest data column and be
// fetched by QFETCH.
Q_DECLARE_METATYPE(api::Controller)

class TstRouting : public QObject {
    Q_OBJECT
private slots:
    void everyRowIsReachedByItsOwnPrefix();
    void controllerByPrefix_data();
    void controllerByPrefix();
    void methodRules_data();
    void methodRules();
    void liteEndpoint();
    void parameters_data();
    void parameters();
};

void TstRouting::everyRowIsReachedByItsOwnPrefix()
{
    for (const QVector<Route> *table : {&postRoutes(), &getRoutes()}) {
        for (const Route &row : *table) {
            // The prefix is copied with its explicit size, so the path is exactly the row's text.
            const QByteArray path(row.prefix.data(), row.prefix.size());
            // Comparing addresses proves this very row is found, not an equal row elsewhere, so no
            // other row claims its prefix first.
            QCOMPARE(findRoute(*table, path), &row);
            // A longer path is served by the same row.
            QCOMPARE(findRoute(*table, path + "x/y"), &row);
        }
    }
    // Each controller row, looked up by its own prefix, yields its own controller.
    for (const ControllerRoute &row : controllerRoutes()) {
        const QByteArray path(row.prefix.data(), row.prefix.size());
        QCOMPARE(controllerFor(path), row.controller);
    }
}

void TstRouting::controllerByPrefix_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<Controller>("controller");
    QTest::newRow("api") << QByteArray("/user/listdev") << Controller::Api;
    // Api is chosen by the bare "/user" prefix without a slash, so "/userland" matches as well.
    QTest::newRow("any /user prefix") << QByteArray("/userland/x") << Controller::Api;
    QTest::newRow("legacy php") << QByteArray("/get_user_info.php") << Controller::Api;
    QTest::newRow("legacy h") << QByteArray("/get_user_infoh.php") << Controller::Api;
    QTest::newRow("dump") << QByteArray("/dump") << Controller::Dump;
    QTest::newRow("file upload") << QByteArray("/file") << Controller::FileUpload;
    QTest::newRow("static") << QByteArray("/index.html") << Controller::StaticFiles;
    QTest::newRow("root") << QByteArray("/") << Controller::StaticFiles;
    // A prefix must start the path; "/user" later in it does not count.
    QTest::newRow("nested user") << QByteArray("/static/user") << Controller::StaticFiles;
    QTest::newRow("status") << QByteArray("/status.json") << Controller::Status;
    QTest::newRow("metrics") << QByteArray("/metrics") << Controller::Metrics;
    // The status pages match their whole path only: files of similar names stay static.
    QTest::newRow("metrics page") << QByteArray("/metrics.html") << Controller::StaticFiles;
    QTest::newRow("status backup") << QByteArray("/status.json.bak") << Controller::StaticFiles;
}

void TstRouting::controllerByPrefix()
{
    QFETCH(QByteArray, path);
    QFETCH(Controller, controller);
    QCOMPARE(controllerFor(path), controller);
}

void TstRouting::methodRules_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    // body is what serve() answers: "dbtest" from the test endpoint, the method name itself when
    // the method is refused, empty for a path in no row.
    QTest::newRow("POST test") << QByteArray("POST") << QByteArray("/user/test") << QByteArray("dbtest");
    QTest::newRow("POST longer test")
        << QByteArray("POST") << QByteArray("/user/testing") << QByteArray("dbtest");
    // A GET on a POST path answers with the method name, not with the endpoint's result.
    QTest::newRow("GET api path") << QByteArray("GET") << QByteArray("/user/listdev") << QByteArray("GET");
    QTest::newRow("GET test") << QByteArray("GET") << QByteArray("/user/test") << QByteArray("GET");
    QTest::newRow("PUT") << QByteArray("PUT") << QByteArray("/user/test") << QByteArray("PUT");
    QTest::newRow("DELETE") << QByteArray("DELETE") << QByteArray("/user/adduser") << QByteArray("DELETE");
    // Method names are compared case-sensitively, so "post" is refused like any other method.
    QTest::newRow("lower-case post") << QByteArray("post") << QByteArray("/user/test") << QByteArray("post");
    QTest::newRow("unknown POST path")
        << QByteArray("POST") << QByteArray("/user/nosuchthing") << QByteArray();
    // "/userx" reaches the Api controller by prefix, yet matches no POST row, so the answer is
    // empty.
    QTest::newRow("POST outside the table") << QByteArray("POST") << QByteArray("/userx") << QByteArray();
}

void TstRouting::methodRules()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    // Only method and path are set; the rest of the context keeps its defaults and no parameters
    // are passed.
    ApiContext ctx;
    ctx.method = method;
    ctx.path = path;
    QCOMPARE(serve(ctx, ParamMap()), body);
}

void TstRouting::liteEndpoint()
{
    // In lite mode listdev is served by olist's endpoint, while olist's own endpoint is the same
    // in both modes.
    const Route *listdev = findRoute(postRoutes(), "/user/listdev");
    const Route *olist = findRoute(postRoutes(), "/user/olist");
    QVERIFY(listdev && olist);
    QVERIFY(endpointFor(*listdev, false) != endpointFor(*olist, false));
    QVERIFY(endpointFor(*listdev, true) == endpointFor(*olist, false));
    QVERIFY(endpointFor(*olist, true) == endpointFor(*olist, false));
}

void TstRouting::parameters_data()
{
    QTest::addColumn<bool>("uniapp");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("refusal");
    QTest::addColumn<ParamMap>("params");

    // In form mode the request's own fields become the parameters and the body is ignored, even
    // when it holds JSON.
    const ParamMap form{{"id", "7"}, {"token", "abc"}};
    QTest::newRow("form") << false << QByteArray("{\"x\":\"y\"}") << QByteArray() << form;
    // Empty, non-JSON and cut-off bodies all give kUniBadBody and no parameters.
    QTest::newRow("uniapp empty body") << true << QByteArray() << QByteArray(kUniBadBody) << ParamMap();
    QTest::newRow("uniapp not JSON") << true << QByteArray("id=7") << QByteArray(kUniBadBody) << ParamMap();
    QTest::newRow("uniapp cut JSON") << true << QByteArray("{\"id\":\"7\"") << QByteArray(kUniBadBody)
                                     << ParamMap();
    // Valid JSON without members, an empty object or an array, gives kUniEmptyObject instead.
    QTest::newRow("uniapp no members")
        << true << QByteArray("{}") << QByteArray(kUniEmptyObject) << ParamMap();
    QTest::newRow("uniapp array") << true << QByteArray("[\"id\"]") << QByteArray(kUniEmptyObject)
                                  << ParamMap();
    // JSON escapes are decoded, so the escaped backslash and quote arrive as single characters;
    // UTF-8 bytes pass through unchanged.
    QTest::newRow("uniapp strings") << true
                                    << QByteArray("{\"id\":\"7\",\"name\":\"\xe5\xa4\xa7 'q\\\\\\\"\"}")
                                    << QByteArray() << ParamMap{{"id", "7"}, {"name", "\xe5\xa4\xa7 'q\\\""}};
    // Only string values are read; numbers, booleans, null and objects still give their key, with
    // an empty value.
    QTest::newRow("uniapp numbers read empty")
        << true << QByteArray("{\"id\":7,\"token\":1.5,\"on\":true,\"x\":null,\"o\":{}}") << QByteArray()
        << ParamMap{{"id", ""}, {"token", ""}, {"on", ""}, {"x", ""}, {"o", ""}};
}

void TstRouting::parameters()
{
    QFETCH(bool, uniapp);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, refusal);
    QFETCH(ParamMap, params);
    // These fields are present in every row; the uniapp rows show they are not used once the body
    // is read as JSON.
    QMultiMap<QByteArray, QByteArray> requestParams;
    requestParams.insert("id", "7");
    requestParams.insert("token", "abc");
    const Parameters p = api::parameters(uniapp, body, requestParams);
    QCOMPARE(p.refusal, refusal);
    QCOMPARE(p.params, params);
}

QTEST_GUILESS_MAIN(TstRouting)
#include "tst_routing.moc"
