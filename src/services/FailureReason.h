// An update service's answer exactly as its callers have always had it (absent, empty or
// false on failure), together with why, for the log lines the application writes.
#pragma once

#include "services/HttpsFetcher.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <utility>

namespace quorvel {

template <typename T>
struct WithReason {
    T value{};
    // Empty when nothing failed; otherwise why, as sentences for a log.
    QString failureReason;
};

// The answer alone, for the operations whose callers only want the value.
template <typename T>
QCoro::Task<T> valueOf(QCoro::Task<WithReason<T>> task)
{
    WithReason<T> answer = co_await std::move(task);
    co_return std::move(answer.value);
}

// "first reason second reason", skipping empty ones.
inline QString joinReasons(const QStringList& reasons)
{
    QStringList present;
    for (const QString& reason : reasons) {
        if (!reason.isEmpty()) present << reason;
    }
    return present.join(u' ');
}

// The text ended as a sentence, with a full stop unless it has one, so that a sentence
// written after it does not run into it.
inline QString asSentence(QString text)
{
    if (!text.endsWith(u'.')) text += u'.';
    return text;
}

// Why a fetch brought nothing usable: the fetcher says why on every failure, a body over
// the cap included.
inline QString fetchFailure(const HttpsFetcher::Response& response)
{
    if (!response.errorText.isEmpty()) return response.errorText;
    return QStringLiteral("No complete answer arrived.");
}

// A whole answer whose status is not the one asked for.
inline QString httpStatusFailure(int status)
{
    return QStringLiteral("The server answered with HTTP status %1.").arg(status);
}

}  // namespace quorvel
