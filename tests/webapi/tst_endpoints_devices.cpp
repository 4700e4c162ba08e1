// Device rows, device commands and which devices an account may command, through the users and
// devices endpoints on both back ends (fixture: tst_endpoints.h).

#include "tests/webapi/tst_endpoints.h"

// Serial texts expected by length and bars: 65 characters with one bar at index 32 succeed, any
// other length gives _FALSE4, 65 characters without exactly one bar give _FALSE3, and one bar
// elsewhere, as at index 31, gives _FALSE2.
void TstEndpoints::addDevices_data()
{
    QTest::addColumn<QByteArray>("sn");
    QTest::addColumn<QString>("info");
    QTest::newRow("ok") << kSnA + "|" + kSnB << "SUC";
    // Padded to 67 characters yet expected to succeed, so the endpoint is expected to trim before
    // it checks the length.
    QTest::newRow("ok with blanks") << " " + kSnB + "|" + kSnA + " "
                                    << "SUC";
    QTest::newRow("64") << kSnA + kSnB << "_FALSE4";
    // Two full serials and two bars make 66 characters, so the length check answers before the
    // bars are counted.
    QTest::newRow("66") << kSnA + "||" + kSnB << "_FALSE4";
    QTest::newRow("65 without bar") << kSnA + "x" + kSnB << "_FALSE3";
    // 31 + 2 + 32 = 65 characters, with bars at indexes 31 and 32.
    QTest::newRow("65 two bars") << kSnA.left(31) + "||" + kSnB << "_FALSE3";
    QTest::newRow("bar misplaced") << kSnA.left(31) + "|" + kSnB + "b"
                                   << "_FALSE2";
}

void TstEndpoints::addDevices()
{
    QFETCH(QByteArray, sn);
    QFETCH(QString, info);
    QByteArray token;
    // m_names++ gives each data row its own account, so the device rows read below belong only to
    // this row.
    const int id = account("dev-" + QByteArray::number(m_names++), "pw", &token);
    const ParamMap p{{"id", QByteArray::number(id)},
                     {"token", token},
                     {"sn", sn},
                     {"name", " Hall 1 "},
                     {"device_kind", "1"}};
    const QJsonObject r = callJson(api::addDevices, p);
    // In lite mode the refusal comes before any check of the serial, so every data row expects the
    // same lite reply.
    if (m_ctx.lite) {
        QCOMPARE(r, QJsonObject({{"res", false}, {"info", "no Need to add device on lite mode."}}));
        return;
    }
    if (info != "SUC") {
        QCOMPARE(r, QJsonObject({{"res", false}, {"info", info}}));
        return;
    }
    QCOMPARE(r, QJsonObject({{"res", true}, {"userid", id}, {"info", "SUC"}}));
    // For "aaa…|bbb…" the seed is the 32 a's and the code (mid(33)) the 32 b's after the bar;
    // trimming first keeps the padded row's blanks out of both.
    const QByteArray first = sn.trimmed().left(32);
    QSqlQuery q(m_ctx.database());
    QVERIFY(q.exec(QStringLiteral("SELECT * FROM sbox_device_info WHERE user_id = %1").arg(id)) && q.next());
    QCOMPARE(q.value("device_seed").toByteArray(), first);
    QCOMPARE(q.value("device_code").toByteArray(), sn.trimmed().mid(33));
    // Fixed values expected in a new row; the device_kind parameter 1 is stored as kind.
    QCOMPARE(q.value("iswarning").toInt(), 99);
    QCOMPARE(q.value("kind").toInt(), 1);
    QCOMPARE(q.value("node_id").toInt(), 1);
    // The account id followed by the seed: account 7 gives "7aaaa…".
    QCOMPARE(q.value("userid_seed").toString(), QString::number(id) + QString::fromLatin1(first));
    // A second device of the same account.
    ParamMap second = p;
    // A new seed of 32 c's, so this row does not collide with the first device on the unique key.
    second.insert("sn", QByteArray(32, 'c') + "|" + kSnB);
    QCOMPARE(callJson(api::addDevices, second).value("info").toString(), QString("SUC"));
    // The same device twice is refused by the table's unique key.
    QCOMPARE(callJson(api::addDevices, second), QJsonObject({{"res", false}, {"info", "ER_EXE"}}));

    // Listed with the decoded name and zeros for a device that is not online.
    const QJsonObject list = callJson(listDevices, {{"id", QByteArray::number(id)}, {"token", token}});
    QCOMPARE(list.value("info").toString(), QString("SUC"));
    const QJsonArray devs = list.value("devlist").toArray();
    // Two rows, since the refused duplicate added nothing.
    QCOMPARE(devs.size(), 2);
    // The first entry is expected to be the first device added, whose seed is checked below.
    const QJsonObject d = devs.at(0).toObject();
    QCOMPARE(d.value("device_name").toString(), QString("Hall 1"));
    QCOMPARE(d.value("device_seed").toString(), QString::fromLatin1(first));
    QCOMPARE(d.value("vol").toInt(-1), 0);
    QCOMPARE(d.value("status").toInt(-1), 0);
    QCOMPARE(d.value("debug").toInt(-1), 0);
    QVERIFY(!d.contains("voltage"));
    // Only the presence of the registration time is checked, since its value depends on when the
    // row was inserted.
    QVERIFY(!d.value("regTime").toString().isEmpty());
}

// Renaming, re-serialling and deleting touch only the caller's rows; EF tells.
void TstEndpoints::deviceRowsOfOtherAccountsUntouched()
{
    QByteArray tokenA, tokenB;
    // Both names use the same m_names value, which the next line increments once, so the pair is
    // unique per call.
    const int a = account("own-a" + QByteArray::number(m_names), "pw", &tokenA);
    const int b = account("own-b" + QByteArray::number(m_names++), "pw", &tokenB);
    QSqlQuery q(m_ctx.database());
    // Inserted directly, owned by account a only, with device A's serial and a name already in the
    // encoded form that renameDevice stores (see the toBase64Text check below).
    QVERIFY(q.exec(QStringLiteral("INSERT INTO sbox_device_info (user_id, device_name, device_seed, node_id, "
                                  "userid_seed) VALUES (%1, 'b2xk', '%2', 1, 'own%1')")
                       .arg(a)
                       .arg(QString::fromLatin1(kSnA))));
    const int dev = q.lastInsertId().toInt();
    const auto as = [&](int id, const QByteArray &token, ParamMap p) {
        p.insert("id", QByteArray::number(id));
        p.insert("token", token);
        return p;
    };
    const QByteArray devId = QByteArray::number(dev);
    // A rename by b of a's device still answers SUC; only the column reads below show that nothing
    // changed.
    QCOMPARE(callJson(renameDevice, as(b, tokenB, {{"devid", devId}, {"newname", "x"}})),
             QJsonObject({{"res", true}, {"userid", b}, {"info", "SUC"}}));
    QCOMPARE(callJson(changeSerial, as(b, tokenB, {{"devid", devId}, {"newsn", "x"}})).value("res").toBool(),
             true);
    // Without newname the request is refused with ParERuser whoever owns the device.
    QCOMPARE(callJson(renameDevice, as(b, tokenB, {{"devid", devId}})),
             QJsonObject({{"res", false}, {"info", "ParERuser"}}));
    if (!m_ctx.lite) {
        // EF is expected to be 0 here and 1 for the owner's delete below, after which the row is
        // gone.
        QCOMPARE(callJson(deleteDevice, as(b, tokenB, {{"snid", devId}})),
                 QJsonObject({{"res", true}, {"userid", b}, {"EF", 0}, {"info", "SUC"}}));
    } else {
        QCOMPARE(callJson(deleteDevice, as(b, tokenB, {{"snid", devId}})),
                 QJsonObject({{"res", false}, {"info", "No Need to del device"}}));
    }
    // Both columns still hold the inserted values after b's calls.
    QCOMPARE(
        value(QStringLiteral("SELECT device_name FROM sbox_device_info WHERE id = %1").arg(dev)).toString(),
        QString("b2xk"));
    QCOMPARE(value(QStringLiteral("SELECT device_seed FROM sbox_device_info WHERE id = %1").arg(dev))
                 .toByteArray(),
             kSnA);

    QCOMPARE(
        callJson(renameDevice, as(a, tokenA, {{"devid", devId}, {"newname", "new"}})).value("res").toBool(),
        true);
    // The owner's rename is stored in the form toBase64Text gives.
    QCOMPARE(
        value(QStringLiteral("SELECT device_name FROM sbox_device_info WHERE id = %1").arg(dev)).toString(),
        toBase64Text("new"));
    QCOMPARE(callJson(changeSerial, as(a, tokenA, {{"devid", devId}, {"newsn", kSnB}})).value("res").toBool(),
             true);
    QCOMPARE(value(QStringLiteral("SELECT device_seed FROM sbox_device_info WHERE id = %1").arg(dev))
                 .toByteArray(),
             kSnB);
    // In lite mode deleting is refused, so the row's removal is checked only in MySQL mode.
    if (!m_ctx.lite) {
        QCOMPARE(callJson(deleteDevice, as(a, tokenA, {{"snid", devId}})).value("EF").toInt(), 1);
        // No row remains, so value() is expected to give a null variant.
        QVERIFY(value(QStringLiteral("SELECT id FROM sbox_device_info WHERE id = %1").arg(dev)).isNull());
    }
}

void TstEndpoints::deviceCommandChecks_data()
{
    QTest::addColumn<int>("endpoint");    // 0 editvols, 1 sndebug, 2 deviceenable, 3 devicedisable
    QTest::addColumn<ParamMap>("params"); // "id"/"token" added for 0 and 1
    QTest::addColumn<QJsonObject>("reply");

    // Replies are compared as whole objects, so any extra field in a reply fails the row.
    const QJsonObject ok{{"res", true}};
    const QJsonObject badList{{"res", false}, {"code", -1}, {"info", "snlist_error"}};
    const QByteArray sn31 = kSnA.left(31);
    // The owner owns A and C; the stray "x" piece between them is expected to pass, with the valid
    // serials kept.
    QTest::newRow("vols ok") << 0 << ParamMap{{"vol", "5"}, {"snlist", kSnA + "|x|" + kSnC}} << ok;
    // Two 31-character pieces name no valid serial, so the whole list is refused.
    QTest::newRow("vols 31-char pieces")
        << 0 << ParamMap{{"vol", "5"}, {"snlist", sn31 + "|" + sn31}} << badList;
    QTest::newRow("vols empty list") << 0 << ParamMap{{"vol", "5"}, {"snlist", ""}} << badList;
    QTest::newRow("vols missing vol")
        << 0 << ParamMap{{"snlist", kSnA}} << QJsonObject({{"res", false}, {"info", "Paruser"}});
    // The rows accept 3 and -1 and refuse 4 with code -3 and Range ER.
    QTest::newRow("debug 3") << 1 << ParamMap{{"dsv", "3"}, {"sn", kSnA}} << ok;
    // Blanks around the serial are expected to be trimmed.
    QTest::newRow("debug -1") << 1 << ParamMap{{"dsv", "-1"}, {"sn", " " + kSnA + " "}} << ok;
    QTest::newRow("debug 4") << 1 << ParamMap{{"dsv", "4"}, {"sn", kSnA}}
                             << QJsonObject({{"res", false}, {"code", -3}, {"info", "Range ER"}});
    QTest::newRow("debug short sn") << 1 << ParamMap{{"dsv", "1"}, {"sn", sn31}} << badList;
    QTest::newRow("debug missing sn")
        << 1 << ParamMap{{"dsv", "1"}} << QJsonObject({{"res", false}, {"info", "Paruser"}});
    // The server key is expected to be compared after trimming.
    QTest::newRow("enable ok, key trimmed")
        << 2 << ParamMap{{"sskey", " " + kServerKey + " "}, {"snlist", kSnA}} << ok;
    QTest::newRow("enable wrong key") << 2 << ParamMap{{"sskey", "x"}, {"snlist", kSnA}}
                                      << QJsonObject({{"res", false}, {"code", -2}, {"info", "sskey_error"}});
    QTest::newRow("enable bad list") << 2 << ParamMap{{"sskey", kServerKey}, {"snlist", "abc"}} << badList;
    QTest::newRow("enable missing") << 2 << ParamMap{{"sskey", kServerKey}}
                                    << QJsonObject({{"res", false}, {"info", "Paruser"}});
    // This refusal text ends in a blank, unlike the other Paruser replies, and the exact
    // comparison pins it.
    QTest::newRow("disable missing") << 3 << ParamMap{{"snlist", kSnA}}
                                     << QJsonObject({{"res", false}, {"info", "Paruser "}});
    QTest::newRow("disable ok") << 3 << ParamMap{{"sskey", kServerKey}, {"snlist", kSnA}} << ok;
}

void TstEndpoints::deviceCommandChecks()
{
    QFETCH(int, endpoint);
    QFETCH(ParamMap, params);
    QFETCH(QJsonObject, reply);
    // Indexes match the endpoint column of the data rows.
    const Endpoint e[] = {setVolumes, debugSwitch, enableDevices, disableDevices};
    // Only setVolumes and debugSwitch get the caller's id and token; the enable and disable rows
    // are checked by sskey alone.
    if (endpoint < 2) {
        const Owners o = owners(); // devices A and C are the caller's
        params.insert("id", QByteArray::number(o.owner));
        params.insert("token", o.ownerToken);
    }
    m_ctx.ps2 = 1; // nothing listens there: the reply does not wait for delivery
    const QJsonObject got = callJson(e[endpoint], params);
    // On a mismatch the reply received is printed compactly.
    QVERIFY2(got == reply, QJsonDocument(got).toJson(QJsonDocument::Compact).constData());
}

QJsonObject TstEndpoints::callOnWorker(Endpoint e, const ParamMap &p)
{
    // A copy, so pointing ctx.db at the worker's connection leaves m_ctx.db as it was for the main
    // thread.
    ApiContext ctx = m_ctx;
    QByteArray body;
    // The lambda captures ctx, body, e and p by reference, which holds only because wait() below
    // returns before they leave scope.
    std::unique_ptr<QThread> worker(QThread::create([&] {
        // A fresh name for each worker: a Qt SQL connection may only be used on the thread that
        // opened it.
        const QString name = sqlite::reserveConnectionName();
        // The same back end as the current data row, so the worker sees the rows the test
        // inserted.
        const auto db = m_mysqlRow
                            ? std::make_unique<sqlite>(m_scratch.host(), m_scratch.port(), m_scratch.user(),
                                                       m_scratch.password(), m_scratch.name(), 1, name)
                            : std::make_unique<sqlite>("none", 1, "", "", "", 0, name);
        // db is destroyed when the lambda ends, after the endpoint has returned its body.
        ctx.db = db.get();
        body = e(ctx, p);
    }));
    worker->start();
    worker->wait();
    return json(body);
}

TstEndpoints::Owners TstEndpoints::owners()
{
    // Cached per back end (keyed by m_mysqlRow), so the three accounts and their device rows are
    // made once and reused by every data row.
    if (m_owners.contains(m_mysqlRow))
        return m_owners.value(m_mysqlRow);
    Owners o;
    o.owner = account("owner", "pw", &o.ownerToken);
    o.other = account("other", "pw");
    o.admin = account("admin", "pw", &o.adminToken);
    QSqlQuery q(m_ctx.database());
    // The owner gets A and C, the other account B; userid_seed is the id followed by the serial,
    // as addDevices writes it.
    for (const auto &row : {qMakePair(o.owner, kSnA), qMakePair(o.owner, kSnC), qMakePair(o.other, kSnB)}) {
        const QString sn = QString::fromLatin1(row.second);
        // A failed insert only warns, so it shows up later as a wrong ownership reply.
        if (!q.exec(
                QStringLiteral("INSERT INTO sbox_device_info (user_id, device_name, device_seed, node_id, "
                               "userid_seed) VALUES (%1, 'eA==', '%2', 1, '%1%2')")
                    .arg(row.first)
                    .arg(sn)))
            qWarning() << q.lastError().text();
    }
    // Marks the third account as the administrator that the ownership rows call with.
    if (!q.exec(QStringLiteral("UPDATE sbox_users SET user_type = 1 WHERE id = %1").arg(o.admin)))
        qWarning() << q.lastError().text();
    m_owners.insert(m_mysqlRow, o);
    return o;
}

// Commands and warning settings reach only the caller's devices: another account's devices are
// left out of a list, and a request left without any device is refused with "snlist_error"
// before anything is sent or stored. An administrator, and every account in lite mode, acts on
// every device.
void TstEndpoints::devicesOfOtherAccountsLeftOut_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<bool>("admin");        // called by the administrator instead of the owner
    QTest::addColumn<QByteArray>("listed"); // the devices named ("snlist", "sn" or a plan's snids)
    QTest::addColumn<QByteArray>("kept");   // those the owner acts on (MySQL mode)

    // mixed names all three devices; own keeps A and C in mixed's order, the text the capture is
    // compared against.
    const QByteArray mixed = kSnA + "|" + kSnB + "|" + kSnC;
    const QByteArray own = kSnA + "|" + kSnC;
    // List endpoints: an own list, a foreign one that is refused, a mixed one cut to A|C, and an
    // administrator call kept whole.
    for (const char *e :
         {"editvols", "urlplay", "urlq39play", "urlstop", "urlq39stop", "wplantadd", "startwarning"}) {
        const QString name = QString::fromLatin1(e);
        QTest::addRow("%s own", e) << name << false << kSnA << kSnA;
        QTest::addRow("%s foreign", e) << name << false << kSnB << QByteArray();
        QTest::addRow("%s mixed", e) << name << false << mixed << own;
        QTest::addRow("%s admin", e) << name << true << mixed << mixed;
    }
    // Single-device endpoints have no mixed row; C is the owner's, B the other account's.
    for (const char *e : {"sndebug", "wplantrg", "wfilerg", "wfileunrg", "wfileforceunrg"}) {
        const QString name = QString::fromLatin1(e);
        QTest::addRow("%s own", e) << name << false << kSnC << kSnC;
        QTest::addRow("%s foreign", e) << name << false << kSnB << QByteArray();
        QTest::addRow("%s admin", e) << name << true << kSnB << kSnB;
    }
}

void TstEndpoints::devicesOfOtherAccountsLeftOut()
{
    QFETCH(QString, endpoint);
    QFETCH(bool, admin);
    QFETCH(QByteArray, listed);
    QFETCH(QByteArray, kept);
    const Owners o = owners();
    // Lite mode registers no device to an account: every account keeps every device.
    if (admin || m_ctx.lite)
        kept = listed;
    const int id = admin ? o.admin : o.owner;
    ParamMap p{{"id", QByteArray::number(id)}, {"token", admin ? o.adminToken : o.ownerToken}};
    // A new capture for each data row, so commands of earlier rows never reach take() below.
    CommandCapture port;
    m_ctx.ps2 = port.port();

    const QJsonObject refused{{"res", false}, {"code", -1}, {"info", "snlist_error"}};
    const QJsonObject sent{{"res", true}};
    // Without a live device state every device reads as unknown: the warning settings stop there,
    // after the ownership check, and send nothing.
    const QJsonObject unknown{{"res", false}, {"code", -1}, {"info", "unline_error"}};
    QJsonObject passed = sent;
    bool sends = true;
    QSqlQuery q(m_ctx.database());
    int plan = 0;
    // These two endpoints read their devices from a stored plan, so a plan naming the listed
    // devices is inserted for the caller first.
    if (endpoint.startsWith("wplantrg") || endpoint == "startwarning") {
        QVERIFY2(q.exec(QStringLiteral("INSERT INTO warningplant (snids, url, name, userid) VALUES ('%1', "
                                       "'http://a/b.mp3', 'p', %2)")
                            .arg(QString::fromLatin1(listed))
                            .arg(id)),
                 qPrintable(q.lastError().text()));
        plan = q.lastInsertId().toInt();
    }
    const ParamMap list{{"snlist", listed}};
    const ParamMap one{{"sn", listed}, {"dname", "d"}, {"fb", "1"}};
    // Parameters per endpoint name, merged into p below next to the id and token.
    const QMap<QString, QPair<Endpoint, ParamMap>> calls{
        {"editvols", {setVolumes, {{"vol", "4"}, {"snlist", listed}}}},
        {"urlplay", {urlPlay, {{"url", "http://a/b.mp3"}, {"snlist", listed}}}},
        {"urlq39play", {urlStreamPlay, {{"url", "http://a/b.mp3"}, {"snlist", listed}}}},
        {"urlstop", {urlStop, list}},
        {"urlq39stop", {urlStreamStop, list}},
        {"sndebug", {debugSwitch, {{"dsv", "1"}, {"sn", listed}}}},
        {"wplantadd", {addWarningPlan, {{"url", "u"}, {"plantname", "n"}, {"snlist", listed}}}},
        {"startwarning", {startWarning, {}}},
        {"wplantrg", {registerPlan, {{"pltid", QByteArray::number(plan)}}}},
        {"wfilerg", {registerFile, {{"url", "u"}, {"filename", "f"}}}},
        {"wfileunrg", {unregister, {{"rgid", "1"}}}},
        {"wfileforceunrg", {forceClear, {}}},
    };
    const Endpoint e = calls.value(endpoint).first;
    p.insert(calls.value(endpoint).second);
    // These endpoints name one device through "sn" and are expected to stop at the device-state
    // check, so nothing is sent.
    if (endpoint.startsWith("wf") || endpoint == "wplantrg") {
        p.insert(one);
        passed = unknown;
        sends = false;
    } else if (endpoint == "wplantadd") {
        passed = {{"res", true}, {"info", "done"}};
        sends = false;
    } else if (endpoint == "startwarning") {
        // Replaces p entirely, dropping the id and token.
        p = {{"pltid", QByteArray::number(plan)}}; // fetched by a device, without identification
    }
    const auto plans = [&] {
        return value(QStringLiteral("SELECT COUNT(*) FROM warningplant WHERE userid = %1").arg(id)).toInt();
    };
    // Counted before the call, so the check below sees only this call's row.
    const int plansBefore = plans();

    const QJsonObject got = callOnWorker(e, p);
    // An empty kept list means a snlist_error refusal; otherwise the endpoint's own reply.
    const QJsonObject expected = kept.isEmpty() ? refused : passed;
    QVERIFY2(got == expected, QJsonDocument(got).toJson(QJsonDocument::Compact).constData());
    // The endpoints that send wait for the reply, so the command has arrived by now.
    const QStringList commands = port.take();
    // One command is expected, its devices joined with "|" (the owner's mixed row gives A|C); none
    // when nothing is sent or the request was refused.
    QCOMPARE(commands, sends && !kept.isEmpty() ? QStringList{QString::fromLatin1(kept)} : QStringList());
    if (endpoint == "wplantadd") {
        // A new plan is expected only when some device was kept.
        QCOMPARE(plans(), plansBefore + (kept.isEmpty() ? 0 : 1));
        if (!kept.isEmpty())
            QCOMPARE(value(QStringLiteral("SELECT snids FROM warningplant WHERE userid = %1 ORDER BY id DESC")
                               .arg(id))
                         .toByteArray(),
                     kept);
    }
}
