/*
 * Checks SqlStatement, which turns a template with @ or $ placeholders into SQL text with ?
 * parameters plus a value list in order of occurrence. It also covers its display text, integer id
 * lists and the splitting of a script into statements. Each render test binds names, renders, then
 * compares the text and the values.
 */
#include <QtTest>

#include "schedule/sqlstatement.h"

using Binds = QList<QPair<QString, QVariant>>;
// Needed so the list of name and value pairs can be a test data column.
Q_DECLARE_METATYPE(Binds)

class TestSqlStatement : public QObject {
    Q_OBJECT
private slots:
    void render_data();
    void render();
    void idList_data();
    void idList();
    void display();
    void splitScript_data();
    void splitScript();
};

void TestSqlStatement::render_data()
{
    QTest::addColumn<QString>("templ");
    QTest::addColumn<Binds>("binds");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QVariantList>("values");

    // A placeholder filling a whole quoted literal replaces the literal, quotes included, with one
    // parameter.
    QTest::newRow("quoted placeholders become parameters")
        << "INSERT INTO  `rizhi` (`userid`, `info`) VALUES ('@userid', '@info');"
        << Binds{{"@userid", 7}, {"@info", "x"}} << "INSERT INTO  `rizhi` (`userid`, `info`) VALUES (?, ?);"
        << QVariantList{7, "x"};
    QTest::newRow("unquoted placeholder")
        << "SELECT * FROM taskseed where taskseed.taskid = @taskid ;" << Binds{{"@taskid", 12}}
        << "SELECT * FROM taskseed where taskseed.taskid = ? ;" << QVariantList{12};
    QTest::newRow("hostile value stays a value")
        << "SELECT * FROM t where a = '@a';" << Binds{{"@a", "x'; DROP TABLE t; -- \\"}}
        << "SELECT * FROM t where a = ?;" << QVariantList{"x'; DROP TABLE t; -- \\"};
    // A literal holding text around placeholders becomes one parameter carrying the finished text:
    // '%@name%' with o'k gives %o'k%, and '@x|@y' with 1 and z gives 1|z.
    QTest::newRow("literal mixing text and placeholders binds the finished text")
        << "SELECT * FROM t where a LIKE '%@name%' and b = '@x|@y';"
        << Binds{{"@name", "o'k"}, {"@x", 1}, {"@y", "z"}} << "SELECT * FROM t where a LIKE ? and b = ?;"
        << QVariantList{"%o'k%", "1|z"};
    // @idx is read as its own name, not as @id followed by x, so the values are 1, 2, 1.
    QTest::newRow("longest name wins") << "VALUES ('@id', '@idx', @id)" << Binds{{"@id", 1}, {"@idx", 2}}
                                       << "VALUES (?, ?, ?)" << QVariantList{1, 2, 1};
    QTest::newRow("repeated placeholder binds each occurrence")
        << "SET `nodeport2` = '@6003', `nodeport5` = '@6003'" << Binds{{"@6003", 6003}}
        << "SET `nodeport2` = ?, `nodeport5` = ?" << QVariantList{6003, 6003};
    QTest::newRow("dollar placeholders") << "WHERE ( `user_id` = '$user_id' )" << Binds{{"$user_id", 3}}
                                         << "WHERE ( `user_id` = ? )" << QVariantList{3};
    QTest::newRow("backquotes and comments are left alone")
        << "SELECT `@id` FROM t -- @id\nWHERE id = '@id' /* @id */" << Binds{{"@id", 5}}
        << "SELECT `@id` FROM t -- @id\nWHERE id = ? /* @id */" << QVariantList{5};
    QTest::newRow("unbound placeholder text is kept") << "WHERE a = '@other' and b = '@b'" << Binds{{"@b", 1}}
                                                      << "WHERE a = '@other' and b = ?" << QVariantList{1};
    // Inside mixed literals a doubled quote becomes one quote and two backslashes become one:
    // 'it''s @n' with v gives it's v.
    QTest::newRow("template escapes are undone in mixed literals")
        << "WHERE a = 'it''s @n' and b = 'back\\\\slash @n'" << Binds{{"@n", "v"}} << "WHERE a = ? and b = ?"
        << QVariantList{"it's v", "back\\slash v"};
    QTest::newRow("null text is an empty text, not NULL")
        << "VALUES ('@a')" << Binds{{"@a", QString()}} << "VALUES (?)" << QVariantList{QString("")};
    QTest::newRow("value holding a placeholder name is not expanded again")
        << "VALUES ('@a', '@b')" << Binds{{"@a", "@b"}, {"@b", "B"}} << "VALUES (?, ?)"
        << QVariantList{"@b", "B"};
}

void TestSqlStatement::render()
{
    QFETCH(QString, templ);
    QFETCH(Binds, binds);
    QFETCH(QString, sql);
    QFETCH(QVariantList, values);
    SqlStatement st(templ);
    for (const auto &b : binds)
        st.bind(b.first, b.second);
    const SqlStatement::Rendered r = st.render();
    QCOMPARE(r.sql, sql);
    QCOMPARE(r.values.size(), values.size());
    for (int i = 0; i < values.size(); ++i) {
        // Values are compared as text, so only their content counts; none may be null, which
        // covers the null-text row.
        QCOMPARE(r.values.at(i).toString(), values.at(i).toString());
        QCOMPARE(r.values.at(i).isNull(), false);
    }
}

void TestSqlStatement::idList_data()
{
    QTest::addColumn<QList<qint64>>("ids");
    QTest::addColumn<QString>("sql");
    QTest::newRow("several") << QList<qint64>{3, -1, 9000000000LL}
                             << "DELETE FROM t WHERE id IN (3,-1,9000000000) AND u = ?";
    // An empty list renders as NULL, so the IN clause matches no row.
    QTest::newRow("empty matches nothing") << QList<qint64>{} << "DELETE FROM t WHERE id IN (NULL) AND u = ?";
}

void TestSqlStatement::idList()
{
    QFETCH(QList<qint64>, ids);
    QFETCH(QString, sql);
    // The ids are written into the SQL text as integers rather than bound, so only the value of @u
    // appears in values.
    const auto r = SqlStatement("DELETE FROM t WHERE id IN (@ids) AND u = '@u'")
                       .bindIdList("@ids", ids)
                       .bind("@u", "a'b")
                       .render();
    QCOMPARE(r.sql, sql);
    QCOMPARE(r.values, QVariantList{"a'b"});
}

void TestSqlStatement::display()
{
    const SqlStatement st =
        SqlStatement("UPDATE t SET a = '@a' WHERE id = @id").bind("@a", "q'").bind("@id", 4);
    // display() writes values in place as they are, with no quote doubling: q' gives 'q''. The
    // text is for showing, not for running.
    QCOMPARE(st.display(), QString("UPDATE t SET a = 'q'' WHERE id = 4"));
}

void TestSqlStatement::splitScript_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("statements");
    // Statements split on semicolons outside quotes, backquotes and comments, and are trimmed;
    // empty or comment-only pieces are dropped, and a leading comment stays with the statement
    // after it.
    QTest::newRow("plain") << "CREATE TABLE a (x int);\n\nINSERT INTO a VALUES (1);\n"
                           << QStringList{"CREATE TABLE a (x int)", "INSERT INTO a VALUES (1)"};
    QTest::newRow("semicolons inside quotes, backquotes and comments")
        << "INSERT INTO `a;b` VALUES ('x;y', \"p;q\", 'it''s;');\n-- note; here\n/* a; b */ SELECT 1"
        << QStringList{"INSERT INTO `a;b` VALUES ('x;y', \"p;q\", 'it''s;')",
                       "-- note; here\n/* a; b */ SELECT 1"};
    QTest::newRow("comment-only tail dropped") << "SELECT 1;\n-- end;\n  ;" << QStringList{"SELECT 1"};
    QTest::newRow("empty") << "  \n" << QStringList{};
}

void TestSqlStatement::splitScript()
{
    QFETCH(QString, script);
    QFETCH(QStringList, statements);
    QCOMPARE(SqlStatement::splitScript(script), statements);
}

// No application object is created, since nothing here needs one.
QTEST_APPLESS_MAIN(TestSqlStatement)
#include "tst_sqlstatement.moc"
