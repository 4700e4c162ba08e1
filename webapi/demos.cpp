/*
 * Serves the demonstration pages. Each service method builds a small HTML page from the request
 * and ends the response through writeHtml, which sets the UTF-8 HTML type and writes the body as
 * the last part. Pages assembled in code pass request text through esc first. Authorization and
 * Proxy-Authorization values are replaced by "(hidden)" in both the dump and the template. The
 * controllers that hold a template cache or a session store answer an error page when that pointer
 * is null.
 */
#include "webapi/demos.h"
#include "webapi/logcategory.h"

#include "http/httpcookie.h"
#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "http/httpsession.h"
#include "http/httpsessionstore.h"
#include "webapi/htmltemplate.h"

#include <QDateTime>
#include <QDebug>
#include <QTemporaryFile>

namespace {

constexpr char kHtmlType[] = "text/html; charset=UTF-8";
constexpr int kDemoCookieMaxAge = 600; // seconds
constexpr qint64 kBlockSize = 65536;

QString esc(const QByteArray &bytes)
{
    return htmlEscaped(QString::fromUtf8(bytes));
}

// Credentials a browser sends along are never put into a page.
QByteArray shownHeaderValue(const QByteArray &name, const QByteArray &value)
{
    // Header names are matched in lower case, so "Authorization" and "AUTHORIZATION" are both
    // hidden.
    const QByteArray lower = name.toLower();
    if (lower == "authorization" || lower == "proxy-authorization")
        return QByteArrayLiteral("(hidden)");
    return value;
}

// Works for any map whose iterators give key() and value(). The headers flag routes each value
// through shownHeaderValue; parameters and cookies are shown as sent, escaped.
template <typename Map> QString listed(const Map &entries, bool headers = false)
{
    QString out;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        out += esc(it.key()) + QStringLiteral("=") +
               esc(headers ? shownHeaderValue(it.key(), it.value()) : it.value()) + QStringLiteral("<br>\n");
    return out;
}

void writeHtml(HttpResponse &response, const QString &html)
{
    response.setHeader("Content-Type", kHtmlType);
    response.write(html.toUtf8(), true);
}

} // namespace

void DumpController::service(HttpRequest &request, HttpResponse &response)
{
    // Both cookies last 600 seconds on path "/", so the next dump shows them under Cookies.
    response.setCookie(HttpCookie("firstCookie", "hello", kDemoCookieMaxAge, "/"));
    response.setCookie(HttpCookie("secondCookie", "world", kDemoCookieMaxAge, "/"));

    QString page = QStringLiteral("<html><body>\n<b>Request:</b><br>\n");
    page += QStringLiteral("Method: ") + esc(request.getMethod()) + QStringLiteral("<br>\n");
    page += QStringLiteral("Path: ") + esc(request.getPath()) + QStringLiteral("<br>\n");
    page += QStringLiteral("Version: ") + esc(request.getVersion()) + QStringLiteral("<br>\n");
    page += QStringLiteral("<p><b>Headers:</b><br>\n") + listed(request.getHeaderMap(), true);
    page += QStringLiteral("<p><b>Parameters:</b><br>\n") + listed(request.getParameterMap());
    page += QStringLiteral("<p><b>Cookies:</b><br>\n") + listed(request.getCookieMap());
    page += QStringLiteral("<p><b>Body:</b><br>\n") + esc(request.getBody());
    page += QStringLiteral("\n</body></html>");
    writeHtml(response, page);
}

void TemplateController::service(HttpRequest &request, HttpResponse &response)
{
    // Without a cache the template stays default-constructed; it is then null and the page answers
    // 500.
    HtmlTemplate t = m_templates
                         ? m_templates->get(QStringLiteral("demo"), request.getHeader("accept-language"))
                         : HtmlTemplate();
    if (t.isNull()) {
        response.setStatus(500, "Internal Server Error");
        writeHtml(response, QStringLiteral("<html><body>No template.</body></html>"));
        return;
    }
    t.setVariable(QStringLiteral("path"), QString::fromUtf8(request.getPath()));
    const QMultiMap<QByteArray, QByteArray> headers = request.getHeaderMap();
    // The loop count is set before its variables. For three headers this gives header0 to header2,
    // each with a name and a value, in map order.
    t.loop(QStringLiteral("header"), headers.size());
    int i = 0;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it, ++i) {
        t.setVariable(QStringLiteral("header%1.name").arg(i), QString::fromUtf8(it.key()));
        t.setVariable(QStringLiteral("header%1.value").arg(i),
                      QString::fromUtf8(shownHeaderValue(it.key(), it.value())));
    }
    writeHtml(response, t.render());
}

void FormController::service(HttpRequest &request, HttpResponse &response)
{
    // The form posts action=show as a hidden field, so the first visit shows the form and the
    // submit shows the values.
    if (request.getParameter("action") == "show") {
        writeHtml(response, QStringLiteral("<html><body>\nName = ") + esc(request.getParameter("name")) +
                                QStringLiteral("<br>\nCity = ") + esc(request.getParameter("city")) +
                                QStringLiteral("\n</body></html>"));
        return;
    }
    writeHtml(response, QStringLiteral("<html><body>\n"
                                       "<form method=\"post\">\n"
                                       "<input type=\"hidden\" name=\"action\" value=\"show\">\n"
                                       "Name: <input type=\"text\" name=\"name\"><br>\n"
                                       "City: <input type=\"text\" name=\"city\"><br>\n"
                                       "<input type=\"submit\">\n"
                                       "</form>\n"
                                       "</body></html>"));
}

void FileUploadController::service(HttpRequest &request, HttpResponse &response)
{
    if (request.getParameter("action") == "show") {
        QTemporaryFile *file = request.getUploadedFile("file1");
        // A missing "file1" field gives null; seek(0) makes sure reading starts at the first byte
        // of the stored upload.
        if (!file || !file->seek(0)) {
            writeHtml(response, QStringLiteral("upload failed"));
            return;
        }
        response.setHeader("Content-Type", "image/jpeg");
        // Whatever was uploaded is sent back as an image, never read as a page.
        response.setHeader("X-Content-Type-Options", "nosniff");
        // The file is sent in 64 KiB blocks. An empty read stops the loop, so a failing read
        // cannot spin forever.
        while (!file->atEnd()) {
            const QByteArray block = file->read(kBlockSize);
            if (block.isEmpty())
                break;
            response.write(block);
        }
        // The empty write with the last flag set ends the response once all blocks are out.
        response.write(QByteArray(), true);
        return;
    }
    writeHtml(response, QStringLiteral("<html><body>\n"
                                       "<form method=\"post\" enctype=\"multipart/form-data\">\n"
                                       "<input type=\"hidden\" name=\"action\" value=\"show\">\n"
                                       "Upload a JPEG image file: <input type=\"file\" name=\"file1\"><br>\n"
                                       "<input type=\"submit\">\n"
                                       "</form>\n"
                                       "</body></html>"));
}

void SessionController::service(HttpRequest &request, HttpResponse &response)
{
    // Without a session store no session can be made, so the page answers 503.
    if (!m_sessions) {
        response.setStatus(503, "Service Unavailable");
        writeHtml(response, QStringLiteral("<html><body>No sessions.</body></html>"));
        return;
    }
    // The true argument asks for a session to be created when the request has none.
    HttpSession session = m_sessions->getSession(request, response, true);
    // The first visit only stores the start time; the reload then reads it back.
    if (!session.contains("startTime")) {
        session.set("startTime", QDateTime::currentDateTime());
        writeHtml(response,
                  QStringLiteral("<html><body>New session started. Reload this page now.</body></html>"));
        return;
    }
    const QString started =
        session.get("startTime").toDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    writeHtml(response, QStringLiteral("<html><body>Your session started ") + htmlEscaped(started) +
                            QStringLiteral("</body></html>"));
}

void LoginController::service(HttpRequest &request, HttpResponse &response)
{
    const QByteArray auth = request.getHeader("authorization").trimmed();
    // The scheme is compared in lower case, so "Basic " and "BASIC " both pass.
    if (!auth.toLower().startsWith("basic ")) {
        response.setStatus(401, "Unauthorized");
        response.setHeader("WWW-Authenticate", "Basic realm=Please login with any name and password");
        writeHtml(response, QStringLiteral("User is not logged in"));
        return;
    }
    // mid(6) skips the six characters of "basic ", and the rest is decoded from Base64.
    const QByteArray credentials = QByteArray::fromBase64(auth.mid(6).trimmed());
    const int colon = credentials.indexOf(':');
    // Without a colon the whole decoded text counts as the name, e.g. "alice" gives name "alice".
    const QByteArray name = colon < 0 ? credentials : credentials.left(colon);
    // The name only: the password never reaches the log, nor the page.
    qCInfo(lcWebapi).nospace() << "Authorization request from " << QString::fromUtf8(name);
    writeHtml(response, QStringLiteral("You logged in as name=") + esc(name) +
                            QStringLiteral(" with password=********"));
}
