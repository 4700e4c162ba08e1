/*
 * Provides the default request handler, whose service() logs a critical message and answers every
 * request with status 501 and a short body sent as the last part.
 */
#include "http/httprequesthandler.h"
#include "http/logcategory.h"

#include <QDebug>

#include "http/httprequest.h"
#include "http/httpresponse.h"

HttpRequestHandler::HttpRequestHandler(QObject *parent) : QObject(parent) {}

HttpRequestHandler::~HttpRequestHandler() = default;

void HttpRequestHandler::service(HttpRequest &request, HttpResponse &response)
{
    Q_UNUSED(request)
    qCCritical(lcHttp, "HttpRequestHandler: you need to override the service() function");
    response.setStatus(501, "not implemented");
    response.write("501 not implemented", true);
}
