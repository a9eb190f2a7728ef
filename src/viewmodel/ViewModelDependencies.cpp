#include "viewmodel/ViewModelDependencies.h"

#include <QDesktopServices>

#include <cstdio>

namespace quorvel {

void ConsoleSink::writeLine(const QString& line)
{
    // The console is a copy of what the windows show. A line it cannot take (its reader
    // went away, the disk behind a redirection is full) is dropped and reaches nothing
    // else; the next line tries again.
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
    if (std::ferror(stdout)) std::clearerr(stdout);
}

QCoro::Task<int> AlertPresenter::present(AlertRequest request)
{
    ConsoleSink{}.writeLine(QStringLiteral("[Alert] ") + request.title + QStringLiteral(": ") + request.text);
    co_return 0;
}

QCoro::Task<std::optional<QString>> FilePicker::chooseFile(QString, QStringList, QString)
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
