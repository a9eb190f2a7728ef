/*
 * Builds the data pane: a tab view with a live pressure grid and a calibrated tab, and a chart
 * group placed by hand over the lower part of the pane. The grid has a fixed label per channel and
 * one text item per slot, created once; refreshGrid then only rewrites the text of items whose
 * value changed. The chart is driven only through refreshChart, which rebuilds every field from
 * the selected view, the pause flag and the model's chart settings. Switching tabs, changing chart
 * settings or pausing all end in that one call, and resizeEvent alone sets the geometry of the
 * tabs and the chart group.
 */
#include "windows/main/DataPane.h"

#include "charts/SwitchingImPlotStripChartView.h"
#include "scanner/protocol/PrintfNumberText.h"
#include "windows/main/MainWindowModel.h"
#include "windows/main/CalibratedDataTab.h"
#include "windows/main/Widgets.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QResizeEvent>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvel {

namespace {

constexpr int channelColumnWidth = 78;
constexpr int slotColumnWidth = 86;
constexpr int chartMinimumHeight = 280;
constexpr int chartInset = 8;
constexpr int tabGap = 12;

// Copies the pair as it is, first then second, with no reordering or check that first is the lower
// end.
SwitchingImPlotStripChartView::ClosedRange closedRange(const std::pair<double, double>& range)
{
    return {range.first, range.second};
}

// The live grid, always whole: its columns share the width it is given in the proportions
// of the channel and slot columns, its rows the height, so neither ever scrolls. Rows grow
// up to a comfortable height; beyond that the grid stops growing and the space stays below.
class PressureGridTable : public QTableWidget {
public:
    // One column per slot plus the leading channel column, and one row per pressure channel.
    explicit PressureGridTable(QWidget* parent) : QTableWidget(pressureChannelCount, scannerSlotCount + 1, parent)
    {
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        // Fixed sections with a minimum of 1 let fitSections set any width or height, however
        // small, without the header overriding it.
        for (QHeaderView* header : {horizontalHeader(), verticalHeader()}) {
            header->setSectionResizeMode(QHeaderView::Fixed);
            header->setMinimumSectionSize(1);
        }
    }

    // Call after the font and the header labels are set.
    void fitLimits()
    {
        // Caps the grid at the header plus every row at its comfortable height, so a tall pane
        // leaves the extra space below it. It reads the font and header hint, which is why it must
        // follow them.
        setMaximumHeight(chromeHeight() + pressureChannelCount * rowHeight(comfortableRowPadding));
        fitSections();
    }

    QSize minimumSizeHint() const override
    {
        // Every column wide enough for the widest value a scanner sends and its header.
        const QFontMetrics values(font());
        const QFontMetrics headers(horizontalHeader()->font());
        // "-99999.9" stands for the widest value text; the minimum width is this column times
        // every column, so no value is ever cut.
        const int column = std::max(values.horizontalAdvance(QStringLiteral("-99999.9")),
                                    headers.horizontalAdvance(QStringLiteral("S8 (Pa)"))) +
                           2 * cellPadding;
        return {2 * frameWidth() + (scannerSlotCount + 1) * column,
                chromeHeight() + pressureChannelCount * rowHeight(compactRowPadding)};
    }
    QSize sizeHint() const override
    {
        // Preferred size uses the fixed channel and slot widths and comfortable rows; fitSections
        // then scales them to whatever is given.
        return {2 * frameWidth() + channelColumnWidth + scannerSlotCount * slotColumnWidth,
                chromeHeight() + pressureChannelCount * rowHeight(comfortableRowPadding)};
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QTableWidget::resizeEvent(event);
        // Re-split after the base class has resized the viewport, so the sections match its new
        // size.
        fitSections();
    }

private:
    static constexpr int cellPadding = 6;
    static constexpr int compactRowPadding = 4;
    static constexpr int comfortableRowPadding = 20;

    int rowHeight(int padding) const { return QFontMetrics(font()).height() + padding; }
    int chromeHeight() const { return horizontalHeader()->sizeHint().height() + 2 * frameWidth(); }

    // The viewport's width and height split without remainder, so the last column and row
    // end exactly at its edges.
    void fitSections()
    {
        // Example with the eight slots of the header comment: total = 78 + 8*86 = 766; a 700-pixel
        // viewport gives channel = 700*78/766 = 71, leaving 629, which is 78 each with remainder
        // 5, so the first five slots get 79 and the last three 78.
        const int width = viewport()->width();
        const int total = channelColumnWidth + scannerSlotCount * slotColumnWidth;
        const int channel = width * channelColumnWidth / total;
        setColumnWidth(0, channel);
        const int slotsWidth = width - channel;
        for (int slot = 0; slot < scannerSlotCount; ++slot)
            setColumnWidth(slot + 1, slotsWidth / scannerSlotCount + (slot < slotsWidth % scannerSlotCount ? 1 : 0));
        const int height = viewport()->height();
        for (int row = 0; row < pressureChannelCount; ++row)
            setRowHeight(row, height / pressureChannelCount + (row < height % pressureChannelCount ? 1 : 0));
    }
};

}  // namespace

QString pressureCellText(const std::optional<float>& value)
{
    // printfFixed yields narrow text, read as Latin-1; one decimal place, so 12.345 becomes
    // "12.3".
    return value ? QString::fromLatin1(printfFixed(static_cast<double>(*value), 1)) : QStringLiteral("-");
}

int chartGroupHeight(int paneHeight)
{
    // Example: a pane 800 high gives 400; a pane 400 high gives 280, the floor.
    return std::max(paneHeight / 2, chartMinimumHeight);
}

DataPane::DataPane(MainWindowModel& viewModel, std::function<void(const QString&)> openWindow, QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel)
{
    setObjectName(QStringLiteral("dataPane"));
    setMinimumWidth(760);
    // The tabs' order matters: the raw tab goes in first and the calibrated one second, matching
    // DataView's values 0 and 1, which setSelectedDataView uses as tab indices.
    m_tabs = ui::named(new QTabWidget(this), "dataTabs", tr("Data"));

    // Raw Pressures: the live grid, eight channels by eight slots.
    auto* rawTab = new QWidget;
    auto* rawLayout = new QVBoxLayout(rawTab);
    auto* live = new QGroupBox(tr("Live Pressure Data"), rawTab);
    auto* liveLayout = new QVBoxLayout(live);
    liveLayout->setSpacing(10);
    liveLayout->setContentsMargins(10, 10, 10, 10);
    auto* grid = ui::named(new PressureGridTable(live), "pressureGrid", tr("Live Pressure Data"));
    m_grid = grid;
    QStringList headers{tr("Channel")};
    for (int slot = 0; slot < scannerSlotCount; ++slot)
        headers << QStringLiteral("S%1 (Pa)").arg(slot + 1);
    m_grid->setHorizontalHeaderLabels(headers);
    m_grid->verticalHeader()->hide();
    m_grid->setAlternatingRowColors(true);
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setSelectionMode(QAbstractItemView::NoSelection);
    m_grid->setFocusPolicy(Qt::NoFocus);
    m_grid->setFont(ui::monospacedFont(12));
    QFont channelFont = m_grid->font();
    channelFont.setWeight(QFont::DemiBold);
    for (int row = 0; row < pressureChannelCount; ++row) {
        auto* channel = new QTableWidgetItem(QStringLiteral("P%1").arg(row + 1));
        channel->setFont(channelFont);
        m_grid->setItem(row, 0, channel);
        for (int column = 1; column <= scannerSlotCount; ++column) {
            auto* cell = new QTableWidgetItem(QStringLiteral("-"));
            cell->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            m_grid->setItem(row, column, cell);
        }
    }
    // Only after the font and header labels above are set, since the height limit depends on both.
    grid->fitLimits();
    liveLayout->addWidget(m_grid);
    // The group grows with the grid, and no further: what the grid leaves stays below it.
    liveLayout->setSizeConstraint(QLayout::SetMinAndMaxSize);
    rawLayout->addWidget(live, 1);
    rawLayout->addStretch(0);
    // The window-opening callback is handed on to the calibrated tab; the pane keeps no copy of
    // it.
    m_calibratedTab = new CalibratedDataTab(m_viewModel, std::move(openWindow));
    m_tabs->addTab(rawTab, tr("Raw Pressures"));
    m_tabs->addTab(m_calibratedTab, tr("Calibrated Data"));

    m_chartGroup = new QGroupBox(tr("Data Chart"), this);
    m_chartGroup->setObjectName(QStringLiteral("chartGroup"));
    auto* chartLayout = new QVBoxLayout(m_chartGroup);
    chartLayout->setContentsMargins(10, 10, 10, 10);
    SwitchingImPlotStripChartView::Fields fields;
    fields.rawFeed = &m_viewModel.chartFeed();
    fields.calibratedFeed = &m_viewModel.calibratedChartFeed();
    // These first fields name only the feeds; refreshChart at the end of the constructor applies
    // the full set.
    m_chart = new SwitchingImPlotStripChartView(fields, m_chartGroup);
    m_chart->setObjectName(QStringLiteral("stripChart"));
    m_chart->setAccessibleName(tr("Data Chart"));
    chartLayout->addWidget(m_chart);
    // Keeps the chart group above the tab view, which it is placed over in resizeEvent.
    m_chartGroup->raise();

    connect(m_tabs, &QTabWidget::currentChanged, this,
            [this](int index) { setSelectedDataView(index == 1 ? DataView::calibrated : DataView::rawPressure); });
    using VM = MainWindowModel;
    connect(&m_viewModel, &VM::gridSlotPressuresChanged, this, &DataPane::refreshGrid);
    // Any change of the calibrated chart's scaling settings rebuilds the chart fields.
    for (auto signal : {&VM::calibrationChartAutoScaleChanged, &VM::calibrationChartAngleMinChanged,
                        &VM::calibrationChartAngleMaxChanged, &VM::calibrationChartVelocityMinChanged,
                        &VM::calibrationChartVelocityMaxChanged})
        connect(&m_viewModel, signal, this, &DataPane::refreshChart);
    refreshGrid();
    refreshChart();
}

void DataPane::setSelectedDataView(DataView view)
{
    // Guards the loop: setting the tab index fires currentChanged, which calls back in with the
    // same view and returns here.
    if (m_selectedDataView == view && m_tabs->currentIndex() == static_cast<int>(view)) return;
    m_selectedDataView = view;
    // Title and chart kind follow in the same refreshChart, whether the change came from the tab
    // or from a caller.
    if (m_tabs->currentIndex() != static_cast<int>(view)) m_tabs->setCurrentIndex(static_cast<int>(view));
    refreshChart();
}

void DataPane::setRenderingPaused(bool paused)
{
    if (m_renderingPaused == paused) return;
    m_renderingPaused = paused;
    refreshChart();
}

void DataPane::refreshGrid()
{
    // row.id is used directly as the grid row, and scannerValues is indexed by slot, so both must
    // lie within the grid's rows and slots.
    const std::vector<PressureGridRowData> rows = pressureGridRows(m_viewModel.gridSlotPressures());
    for (const PressureGridRowData& row : rows) {
        for (int slot = 0; slot < scannerSlotCount; ++slot) {
            QTableWidgetItem* cell = m_grid->item(row.id, slot + 1);
            const QString text = pressureCellText(row.scannerValues[static_cast<std::size_t>(slot)]);
            // Text is set only when it differs, so unchanged cells are not repainted at every
            // update.
            if (cell->text() != text) cell->setText(text);
        }
    }
}

void DataPane::refreshChart()
{
    const bool calibrated = m_selectedDataView == DataView::calibrated;
    const QString title = calibrated ? tr("Calibrated Data Chart") : tr("Data Chart");
    if (m_chartGroup->title() != title) m_chartGroup->setTitle(title);
    SwitchingImPlotStripChartView::Fields fields;
    fields.rawFeed = &m_viewModel.chartFeed();
    fields.calibratedFeed = &m_viewModel.calibratedChartFeed();
    fields.showCalibrated = calibrated;
    fields.calibratedAutoScale = m_viewModel.calibrationChartAutoScale();
    fields.angleRange = closedRange(m_viewModel.calibrationChartAngleRange());
    fields.velocityRange = closedRange(m_viewModel.calibrationChartVelocityRange());
    fields.isRenderingPaused = m_renderingPaused;
    // Every field is rebuilt from current state on each call, so the chart never depends on an
    // earlier apply.
    m_chart->apply(fields);
}

void DataPane::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const int h = height();
    // Example: h = 800 gives c = 400; the tabs get 800 - 400 - 8 - 12 = 380 high, and the chart
    // group starts at 800 - 8 - 400 = 392, inset 8 on each side.
    const int c = chartGroupHeight(h);
    // The tabs fill the pane; their content ends 12 above the chart group, which lies over
    // the tab view's lower part.
    m_tabs->setGeometry(0, 0, width(), std::max(0, h - c - chartInset - tabGap));
    // std::max keeps the width at zero rather than negative in a pane narrower than two insets.
    m_chartGroup->setGeometry(chartInset, h - chartInset - c, std::max(0, width() - 2 * chartInset), c);
}

}  // namespace quorvel
