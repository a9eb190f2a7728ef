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
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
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

// One line of text that never widens the window: what does not fit is elided at the end,
// while text() and the tooltip keep the whole line.
class ElidedLineLabel : public QLabel {
public:
    explicit ElidedLineLabel(QWidget* parent)
        : QLabel(parent)
    {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        const QRect area = contentsRect();
        painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft,
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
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
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    auto* splitArea = new QHBoxLayout;
    splitArea->setContentsMargins(15, 15, 15, 15);
    root->addLayout(splitArea, 1);
    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setObjectName(QStringLiteral("mainSplit"));
    split->setChildrenCollapsible(false);
    splitArea->addWidget(split);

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

    // The status line: the latest failure or warning, as the console worded it, until the
    // next one or until dismissed. It keeps its height when empty, so nothing jumps.
    statusLine_ = ui::named(new QStatusBar(this), "statusLine", tr("Status"));
    statusLine_->setSizeGripEnabled(false);
    statusIcon_ = new QLabel(statusLine_);
    statusIcon_->setObjectName(QStringLiteral("statusLineIcon"));
    const int iconSize = style()->pixelMetric(QStyle::PM_SmallIconSize);
    statusIcon_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(iconSize, iconSize));
    statusText_ = ui::named(new ElidedLineLabel(statusLine_), "statusLineText", tr("Latest warning"));
    dismissStatus_ = ui::named(new QToolButton(statusLine_), "dismissStatusLineButton", tr("Dismiss warning"));
    dismissStatus_->setText(tr("Dismiss"));
    dismissStatus_->setAutoRaise(true);
    dismissStatus_->setToolTip(tr("Clear this message (the console keeps it)"));
    statusLine_->addWidget(statusIcon_);
    statusLine_->addWidget(statusText_, 1);
    statusLine_->addPermanentWidget(dismissStatus_);
    statusLine_->setMinimumHeight(dismissStatus_->sizeHint().height() + 4);
    root->addWidget(statusLine_);
    connect(dismissStatus_, &QToolButton::clicked, &vm_, &QuorvelViewModel::dismissConsoleWarning);
    connect(&vm_, &QuorvelViewModel::latestConsoleWarningChanged, this, &MainWindow::refreshStatusLine);
    refreshStatusLine();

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

void MainWindow::refreshStatusLine()
{
    const QString& line = vm_.latestConsoleWarning();
    ui::setText(statusText_, line);
    ui::setToolTip(statusText_, line);
    // The widget is repainted whole: an elided line of the same text may need a new cut.
    statusText_->update();
    ui::setShown(statusIcon_, !line.isEmpty());
    ui::setShown(dismissStatus_, !line.isEmpty());
}

void MainWindow::updateRenderingPause()
{
    dataPane_->setRenderingPaused(!isVisible() || window()->isMinimized());
}

}  // namespace quorvel
