// The right pane: the "Raw Pressures" and "Calibrated Data" tabs over the chart group.
// The chart takes half the pane's height but never less than 280; the selected tab decides
// the chart group's title and the chart's kind in one update.
#pragma once

#include "viewmodel/ViewModelTypes.h"

#include <QWidget>

#include <functional>

class QGroupBox;
class QTabWidget;
class QTableWidget;

namespace quorvel {

class CalibratedDataTab;
class MainWindowModel;
class SwitchingImPlotStripChartView;

enum class DataView { rawPressure, calibrated };

// The grid cell text of one value: "%.1f" of the value widened to double, or "-".
QString pressureCellText(const std::optional<float>& value);

// The chart group's height for a pane of this height.
int chartGroupHeight(int paneHeight);

class DataPane : public QWidget {
    Q_OBJECT
public:
    DataPane(MainWindowModel& viewModel, std::function<void(const QString&)> openWindow, QWidget* parent = nullptr);

    DataView selectedDataView() const { return m_selectedDataView; }
    void setSelectedDataView(DataView view);
    // Drawing stops while the window cannot be seen.
    void setRenderingPaused(bool paused);

    void refreshGrid();
    void refreshChart();

    SwitchingImPlotStripChartView* chartView() const { return m_chart; }
    QGroupBox* chartGroup() const { return m_chartGroup; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    MainWindowModel& m_viewModel;
    DataView m_selectedDataView = DataView::rawPressure;
    bool m_renderingPaused = false;
    QTabWidget* m_tabs;
    QTableWidget* m_grid;
    CalibratedDataTab* m_calibratedTab;
    QGroupBox* m_chartGroup;
    SwitchingImPlotStripChartView* m_chart;
};

}  // namespace quorvel
