#include "windows/main/MainWindow.h"

#include "viewmodel/QuorvelViewModel.h"
#include "windows/main/AddScannerSheet.h"
#include "windows/main/DataPane.h"
#include "windows/main/LoggingGroup.h"
#include "windows/main/ScannerControlGroup.h"
#include "windows/main/Widgets.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

namespace quorvel {

namespace {

// The brand mark: a wordmark in the brand blue under a stroke, drawn at any size.
class Logo : public QWidget {
public:
    explicit Logo(QWidget* parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("logo"));
        setAccessibleName(QStringLiteral("Vandrik"));
        setFixedSize(250, 48);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(ui::vandrikBlue);
        // Five probe ports: the mark.
        const double r = 5;
        const QPointF centre(22, height() / 2.0);
        painter.drawEllipse(centre, r, r);
        for (const QPointF offset : {QPointF(0, -13), QPointF(0, 13), QPointF(-13, 0), QPointF(13, 0)})
            painter.drawEllipse(centre + offset, r - 1.5, r - 1.5);
        QFont font = painter.font();
        font.setPixelSize(26);
        font.setWeight(QFont::Bold);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 3);
        painter.setFont(font);
        painter.setPen(ui::vandrikBlue);
        painter.drawText(QRectF(48, 0, width() - 48, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         QStringLiteral("VANDRIK"));
    }
};

}  // namespace

QString mainWindowTitle(const QString& version)
{
    const QString trimmed = version.trimmed();
    return QStringLiteral("Quorvel - Version ") + (trimmed.isEmpty() ? QStringLiteral("1.0") : trimmed);
}

MainWindow::MainWindow(QuorvelViewModel& viewModel, std::function<void(const QString&)> openWindow, QWidget* parent)
    : QWidget(parent)
    , vm_(viewModel)
    , openWindow_(std::move(openWindow))
{
    setObjectName(QStringLiteral("mainWindowContent"));
    setMinimumSize(1250, 800);
    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(15, 15, 15, 15);
    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setObjectName(QStringLiteral("mainSplit"));
    split->setChildrenCollapsible(false);
    root->addWidget(split);

    auto* left = new QWidget(split);
    left->setObjectName(QStringLiteral("leftPane"));
    left->setMinimumWidth(430);
    left->setMaximumWidth(560);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->setSpacing(12);
    auto* scroll = new QScrollArea(left);
    scroll->setObjectName(QStringLiteral("leftPaneScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* groups = new QWidget(scroll);
    auto* groupsLayout = new QVBoxLayout(groups);
    groupsLayout->setContentsMargins(0, 0, 0, 0);
    groupsLayout->setSpacing(15);
    scannerControl_ = new ScannerControlGroup(vm_, groups);
    logging_ = new LoggingGroup(vm_, groups);
    groupsLayout->addWidget(scannerControl_);
    groupsLayout->addWidget(logging_);
    groupsLayout->addStretch();
    scroll->setWidget(groups);
    leftLayout->addWidget(scroll, 1);
    auto* logoRow = new QHBoxLayout;
    logoRow->setContentsMargins(2, 0, 0, 6);
    logoRow->addWidget(new Logo(left));
    logoRow->addStretch();
    leftLayout->addLayout(logoRow);

    dataPane_ = new DataPane(vm_, openWindow_, split);
    split->addWidget(left);
    split->addWidget(dataPane_);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({500, 1000});

    connect(scannerControl_, &ScannerControlGroup::addScannerRequested, this, &MainWindow::showAddScannerSheet);
    // Each acceptance of the model's firmware-updater request opens (or raises) the updater.
    connect(&vm_, &QuorvelViewModel::firmwareUpdaterOpenRequestIDChanged, this, [this] {
        if (!vm_.firmwareUpdaterOpenRequestID().isNull() && openWindow_) openWindow_(QStringLiteral("firmware-update"));
    });
}

QString MainWindow::title() const
{
    return mainWindowTitle(QCoreApplication::applicationVersion());
}

void MainWindow::showAddScannerSheet()
{
    auto* sheet = new AddScannerSheet([this] { vm_.addManualTcpScanner(); }, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

void MainWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The title goes to the window that holds this content, once it is inside one.
    QTimer::singleShot(0, this, &MainWindow::writeTitle);
    if (window() != observedWindow_) {
        if (observedWindow_) observedWindow_->removeEventFilter(this);
        observedWindow_ = window();
        if (observedWindow_ && observedWindow_ != this) observedWindow_->installEventFilter(this);
    }
    updateRenderingPause();
    emit shown();
    vm_.start();
}

void MainWindow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    updateRenderingPause();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == observedWindow_ && event->type() == QEvent::WindowStateChange) updateRenderingPause();
    return QWidget::eventFilter(watched, event);
}

void MainWindow::writeTitle()
{
    if (QWidget* host = window(); host && host->windowTitle() != title()) host->setWindowTitle(title());
}

void MainWindow::updateRenderingPause()
{
    dataPane_->setRenderingPaused(!isVisible() || window()->isMinimized());
}

}  // namespace quorvel
