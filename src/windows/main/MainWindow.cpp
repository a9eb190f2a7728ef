/*
 * Assembles the main window content: a splitter with the scanner control and logging groups
 * scrolling above the logo on the left, and the data pane on the right, over a status line for the
 * latest console warning. All of these share the one view model, kept alive by the shared pointer.
 * When the content is shown, it defers writing the title to its host window, watches that host for
 * state changes, updates the data pane's rendering pause and starts the model. Hiding and
 * minimising pause rendering through the same updateRenderingPause.
 */
#include "windows/main/MainWindow.h"

#include "windows/main/MainWindowModel.h"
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
    explicit Logo(QWidget* parent) : QWidget(parent)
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
        // The mark is a dot of radius 5 with four dots of radius 3.5 placed 13 pixels above,
        // below, left and right, centred 22 pixels from the left edge.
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
        // The wordmark starts at x = 48, clear of the dots' right edge at 22 + 13 + 3.5.
        painter.drawText(QRectF(48, 0, width() - 48, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         QStringLiteral("VANDRIK"));
    }
};

}  // namespace

QString mainWindowTitle(const QString& version)
{
    const QString trimmed = version.trimmed();
    // Example: " 2.3 " gives the prefix followed by "2.3"; an empty or all-blank version falls
    // back to "1.0".
    return QStringLiteral("Quorvel - Version ") + (trimmed.isEmpty() ? QStringLiteral("1.0") : trimmed);
}

MainWindow::MainWindow(std::shared_ptr<MainWindowModel> viewModel, std::function<void(const QString&)> openWindow,
                       QWidget* parent)
    : QWidget(parent), m_model(std::move(viewModel)), m_viewModel(*m_model), m_openWindow(std::move(openWindow))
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
    // Neither pane can be dragged down to nothing; each stops at its minimum width.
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
    // Only a way to reach the groups when the window is short: Tab goes through the controls
    // inside it (each brought into view as it takes focus), never to the area itself.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* groups = new QWidget(scroll);
    auto* groupsLayout = new QVBoxLayout(groups);
    groupsLayout->setContentsMargins(0, 0, 0, 0);
    groupsLayout->setSpacing(15);
    m_scannerControl = new ScannerControlGroup(m_viewModel, groups);
    m_logging = new LoggingGroup(m_viewModel, groups);
    groupsLayout->addWidget(m_scannerControl);
    groupsLayout->addWidget(m_logging);
    groupsLayout->addStretch();
    scroll->setWidget(groups);
    leftLayout->addWidget(scroll, 1);
    auto* logoRow = new QHBoxLayout;
    logoRow->setContentsMargins(2, 0, 0, 6);
    logoRow->addWidget(new Logo(left));
    logoRow->addStretch();
    leftLayout->addLayout(logoRow);

    m_dataPane = new DataPane(m_viewModel, m_openWindow, split);
    split->addWidget(left);
    split->addWidget(m_dataPane);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    // Initial proportion 1:2; the stretch factors send any later extra width to the data pane
    // while the left pane stays within 430 to 560.
    split->setSizes({500, 1000});

    // The status line: the latest failure or warning, as the console worded it, until the
    // next one or until dismissed. It keeps its height when empty, so nothing jumps.
    m_statusLine = ui::named(new QStatusBar(this), "statusLine", tr("Status"));
    m_statusLine->setSizeGripEnabled(false);
    m_statusIcon = new QLabel(m_statusLine);
    m_statusIcon->setObjectName(QStringLiteral("statusLineIcon"));
    const int iconSize = style()->pixelMetric(QStyle::PM_SmallIconSize);
    m_statusIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(iconSize, iconSize));
    m_statusText = ui::named(new ui::ElidedLineLabel(m_statusLine), "statusLineText", tr("Latest warning"));
    m_dismissStatus = ui::named(new QToolButton(m_statusLine), "dismissStatusLineButton", tr("Dismiss warning"));
    m_dismissStatus->setText(tr("Dismiss"));
    m_dismissStatus->setAutoRaise(true);
    m_dismissStatus->setToolTip(tr("Clear this message (the console keeps it)"));
    m_statusLine->addWidget(m_statusIcon);
    m_statusLine->addWidget(m_statusText, 1);
    m_statusLine->addPermanentWidget(m_dismissStatus);
    // The bar's height comes from the dismiss button plus 4, so hiding the button and icon on an
    // empty line leaves the height unchanged.
    m_statusLine->setMinimumHeight(m_dismissStatus->sizeHint().height() + 4);
    root->addWidget(m_statusLine);
    // Dismissing goes through the model; its change signal then clears the line via
    // refreshStatusLine.
    connect(m_dismissStatus, &QToolButton::clicked, &m_viewModel, &MainWindowModel::dismissConsoleWarning);
    connect(&m_viewModel, &MainWindowModel::latestConsoleWarningChanged, this, &MainWindow::refreshStatusLine);
    refreshStatusLine();

    connect(m_scannerControl, &ScannerControlGroup::addScannerRequested, this, &MainWindow::showAddScannerSheet);
    // Each acceptance of the model's firmware-updater request opens (or raises) the updater.
    connect(&m_viewModel, &MainWindowModel::firmwareUpdaterOpenRequestIDChanged, this, [this] {
        // A null ID means no request is pending; an empty callback opens nothing.
        if (!m_viewModel.firmwareUpdaterOpenRequestID().isNull() && m_openWindow)
            m_openWindow(QStringLiteral("firmware-update"));
    });
}

QString MainWindow::title() const
{
    return mainWindowTitle(QCoreApplication::applicationVersion());
}

void MainWindow::showAddScannerSheet()
{
    // The sheet only triggers the model's manual TCP scanner addition; it is freed when closed,
    // through WA_DeleteOnClose.
    auto* sheet = new AddScannerSheet([this] { m_viewModel.addManualTcpScanner(); }, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

void MainWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The title goes to the window that holds this content, once it is inside one.
    QTimer::singleShot(0, this, &MainWindow::writeTitle);
    if (window() != m_observedWindow) {
        // When the host changes, the filter moves from the old host to the new one; none is
        // installed when the content is its own window.
        if (m_observedWindow) m_observedWindow->removeEventFilter(this);
        m_observedWindow = window();
        if (m_observedWindow && m_observedWindow != this) m_observedWindow->installEventFilter(this);
    }
    updateRenderingPause();
    emit shown();
    // Listeners of shown() run before the model is started.
    m_viewModel.start();
}

void MainWindow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    updateRenderingPause();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Minimising changes the host's window state without necessarily hiding this content, so it is
    // caught here; the event is always passed on, never swallowed.
    if (watched == m_observedWindow && event->type() == QEvent::WindowStateChange) updateRenderingPause();
    return QWidget::eventFilter(watched, event);
}

void MainWindow::writeTitle()
{
    // The host title is written only when it differs, so repeated shows do not reset it.
    if (QWidget* host = window(); host && host->windowTitle() != title()) host->setWindowTitle(title());
}

void MainWindow::refreshStatusLine()
{
    const QString& line = m_viewModel.latestConsoleWarning();
    ui::setText(m_statusText, line);
    ui::setToolTip(m_statusText, line);
    // The widget is repainted whole: an elided line of the same text may need a new cut.
    m_statusText->update();
    // Icon and dismiss button appear only while there is a warning to show.
    ui::setShown(m_statusIcon, !line.isEmpty());
    ui::setShown(m_dismissStatus, !line.isEmpty());
}

void MainWindow::updateRenderingPause()
{
    // Rendering stops when this content is not visible or its host window is minimised, and
    // resumes when neither holds.
    m_dataPane->setRenderingPaused(!isVisible() || window()->isMinimized());
}

}  // namespace quorvel
