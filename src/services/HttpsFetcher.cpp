#include "services/HttpsFetcher.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <QCoro/QCoroNetworkReply>

namespace quorvel {

namespace {

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const
    {
        if (reply)
            reply->deleteLater();
    }
};

// An HTTP status that Qt reports as an error still carries a complete response.
bool isHttpStatusError(QNetworkReply::NetworkError error)
{
    return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
        || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

}  // namespace

HttpsFetcher::HttpsFetcher(CatalogueEndpoint endpoint)
    : m_state(std::make_shared<State>(State{std::move(endpoint), nullptr}))
{
}

void HttpsFetcher::LaterDeleter::operator()(QNetworkAccessManager* manager) const
{
    if (manager)
        manager->deleteLater();
}

HttpsFetcher::RedirectRule HttpsFetcher::sameEndpointRule() const
{
    return [endpoint = m_state->endpoint](const QUrl& target) {
        return target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
            && target.host().compare(endpoint.host, Qt::CaseInsensitive) == 0
            && target.port(443) == endpoint.port && target.userInfo().isEmpty();
    };
}

QCoro::Task<HttpsFetcher::Response> HttpsFetcher::get(QUrl url, std::chrono::milliseconds timeout,
                                                      qint64 maxBodyBytes, RedirectRule redirectRule) const
{
    return fetch(m_state, std::move(url), timeout, maxBodyBytes, std::move(redirectRule));
}

QCoro::Task<HttpsFetcher::Response> HttpsFetcher::fetch(std::shared_ptr<State> state, QUrl url,
                                                        std::chrono::milliseconds timeout, qint64 maxBodyBytes,
                                                        RedirectRule redirectRule)
{
    if (!state->manager) {
        state->manager.reset(new QNetworkAccessManager);
        // Fresh answers only: the catalogue changes when a release is published.
        state->manager->setCache(nullptr);
    }
    QNetworkRequest request(url);
    request.setSslConfiguration(state->endpoint.tlsConfiguration);
    request.setTransferTimeout(static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, timeout.count())));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);

    std::unique_ptr<QNetworkReply, ReplyDeleter> owner(state->manager->get(request));
    QNetworkReply* reply = owner.get();

    // The handlers below refer to this frame; tying them to a local context object cuts
    // them off before the frame goes away, even if the reply outlives it.
    QObject frameContext;
    enum class Abort { none, tooLarge, redirectRefused } abortReason = Abort::none;
    QObject::connect(reply, &QNetworkReply::downloadProgress, &frameContext,
                     [reply, maxBodyBytes, &abortReason](qint64 received, qint64 total) {
                         if (abortReason == Abort::none && (received > maxBodyBytes || total > maxBodyBytes)) {
                             abortReason = Abort::tooLarge;
                             reply->abort();
                         }
                     });
    QObject::connect(reply, &QNetworkReply::redirected, &frameContext,
                     [reply, &redirectRule, &abortReason](const QUrl& target) {
                         const QUrl resolved = reply->url().resolved(target);
                         if (redirectRule && redirectRule(resolved)) {
                             emit reply->redirectAllowed();
                         } else if (abortReason == Abort::none) {
                             abortReason = Abort::redirectRefused;
                             reply->abort();
                         }
                     });

    if (!reply->isFinished())
        co_await reply;

    Response response;
    switch (abortReason) {
    case Abort::tooLarge:
        response.tooLarge = true;
        response.errorText = QStringLiteral("The server sent more than %1 bytes.").arg(maxBodyBytes);
        co_return response;
    case Abort::redirectRefused:
        response.errorText = QStringLiteral("The server redirected the request to an address that is not allowed.");
        co_return response;
    case Abort::none:
        break;
    }

    const QNetworkReply::NetworkError error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (error == QNetworkReply::NoError || (isHttpStatusError(error) && status.isValid())) {
        response.body = reply->readAll();
        if (response.body.size() > maxBodyBytes) {
            response.body.clear();
            response.tooLarge = true;
            response.errorText = QStringLiteral("The server sent more than %1 bytes.").arg(maxBodyBytes);
            co_return response;
        }
        response.received = true;
        response.httpStatus = status.isValid() ? status.toInt() : 0;
        co_return response;
    }
    if (error == QNetworkReply::OperationCanceledError)
        response.errorText = QStringLiteral("The server did not answer in time.");
    else
        response.errorText = reply->errorString();
    co_return response;
}

}  // namespace quorvel
