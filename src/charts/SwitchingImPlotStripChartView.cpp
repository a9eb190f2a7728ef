#include "charts/SwitchingImPlotStripChartView.h"

#include "charts/ImPlotChartFeed.h"
#include "charts/ImPlotHostView.h"

#include <QVBoxLayout>

namespace quorvel {

namespace {

ChartKind kindShown(const SwitchingImPlotStripChartView::Fields& fields) {
    return fields.showCalibrated ? ChartKind::calibratedData : ChartKind::rawPressure;
}

void configure(ImPlotHostView* view, const SwitchingImPlotStripChartView::Fields& fields) {
    view->configureCalibratedAutoScale(fields.calibratedAutoScale, fields.angleRange.lowerBound,
                                       fields.angleRange.upperBound, fields.velocityRange.lowerBound,
                                       fields.velocityRange.upperBound);
    view->setRenderingPaused(fields.isRenderingPaused);
    if (fields.rawFeed)
        fields.rawFeed->hostView = view;
    if (fields.calibratedFeed)
        fields.calibratedFeed->hostView = view;
}

}  // namespace

SwitchingImPlotStripChartView::SwitchingImPlotStripChartView(const Fields& fields, QWidget* parent)
    : QWidget(parent),
      hostView_(new ImPlotHostView(kindShown(fields))),
      // The container owns the chart's window from here on.
      container_(QWidget::createWindowContainer(hostView_, this)) {
    container_->setObjectName(QStringLiteral("chartSurface"));
    container_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(container_);
    configure(hostView_, fields);
}

SwitchingImPlotStripChartView::~SwitchingImPlotStripChartView() {
    hostView_->setRenderingPaused(true);
}

void SwitchingImPlotStripChartView::apply(const Fields& fields) {
    hostView_->setChartKind(kindShown(fields));
    configure(hostView_, fields);
}

}  // namespace quorvel
