#include "charts/SwitchingImPlotStripChartView.h"

#include "charts/ImPlotChartFeed.h"
#include "charts/ImPlotHostView.h"

#include <QPalette>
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
      layout_(new QVBoxLayout(this)),
      placeholder_(new QWidget(this)) {
    // Blank as the chart's own background until the surface replaces it.
    placeholder_->setObjectName(QStringLiteral("chartPlaceholder"));
    placeholder_->setAutoFillBackground(true);
    QPalette palette = placeholder_->palette();
    palette.setColor(QPalette::Window, Qt::white);
    placeholder_->setPalette(palette);
    placeholder_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->addWidget(placeholder_);
    connect(hostView_, &ImPlotHostView::samplesAppended, this, &SwitchingImPlotStripChartView::showChartSurface,
            Qt::SingleShotConnection);
    configure(hostView_, fields);
}

SwitchingImPlotStripChartView::~SwitchingImPlotStripChartView() {
    hostView_->setRenderingPaused(true);
    if (!container_)
        delete hostView_;
}

void SwitchingImPlotStripChartView::showChartSurface() {
    if (container_)
        return;
    // The container owns the chart's window from here on.
    container_ = QWidget::createWindowContainer(hostView_, this);
    container_->setObjectName(QStringLiteral("chartSurface"));
    container_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    delete layout_->replaceWidget(placeholder_, container_);  // the stand-in's layout item
    container_->show();  // made after this widget was shown, it would stay hidden
    delete placeholder_;
    placeholder_ = nullptr;
}

void SwitchingImPlotStripChartView::apply(const Fields& fields) {
    hostView_->setChartKind(kindShown(fields));
    configure(hostView_, fields);
}

}  // namespace quorvel
