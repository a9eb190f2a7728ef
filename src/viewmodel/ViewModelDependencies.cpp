#include "viewmodel/ViewModelDependencies.h"

#include <QDesktopServices>

#include <cstdio>

namespace quorvel {

void ConsoleSink::writeLine(const QString& line)
{
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QCoro::Task<int> AlertPresenter::present(AlertRequest request)
{
    ConsoleSink{}.writeLine(QStringLiteral("[Alert] ") + request.title + QStringLiteral(": ") + request.text);
    co_return 0;
}

QCoro::Task<std::optional<QString>> FilePicker::chooseFile(QString, QStringList)
{
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> FilePicker::chooseFolder(QString, QString)
{
    co_return std::nullopt;
}

bool UrlOpener::open(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}

}  // namespace quorvel
