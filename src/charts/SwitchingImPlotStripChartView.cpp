#include "charts/SwitchingImPlotStripChartView.h"

#include "charts/EmptyChartView.h"
#include "charts/ImPlotChartFeed.h"
#include "charts/ImPlotHostView.h"

#include <QVBoxLayout>

namespace quorvel {

namespace {

ChartKind kindShown(const SwitchingImPlotStripChartView::Fields& fields)
{
    return fields.showCalibrated ? ChartKind::calibratedData : ChartKind::rawPressure;
}

void configure(ImPlotHostView* view, const SwitchingImPlotStripChartView::Fields& fields)
{
    view->configureCalibratedAutoScale(fields.calibratedAutoScale, fields.angleRange.lowerBound,
                                       fields.angleRange.upperBound, fields.velocityRange.lowerBound,
                                       fields.velocityRange.upperBound);
    view->setRenderingPaused(fields.isRenderingPaused);
    if (fields.rawFeed) fields.rawFeed->hostView = view;
    if (fields.calibratedFeed) fields.calibratedFeed->hostView = view;
}

}  // namespace

SwitchingImPlotStripChartView::SwitchingImPlotStripChartView(const Fields& fields, QWidget* parent)
    : QWidget(parent),
      m_hostView(new ImPlotHostView(kindShown(fields))),
      m_layout(new QVBoxLayout(this)),
      m_placeholder(new EmptyChartView(m_hostView->chartData(), this))
{
    // The chart's empty axes until the surface replaces it.
    m_placeholder->setObjectName(QStringLiteral("chartPlaceholder"));
    m_placeholder->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->addWidget(m_placeholder);
    connect(m_hostView, &ImPlotHostView::samplesAppended, this, &SwitchingImPlotStripChartView::showChartSurface,
            Qt::SingleShotConnection);
    configure(m_hostView, fields);
}

SwitchingImPlotStripChartView::~SwitchingImPlotStripChartView()
{
    m_hostView->setRenderingPaused(true);
    if (!m_container) delete m_hostView;
}

void SwitchingImPlotStripChartView::showChartSurface()
{
    if (m_container) return;
    // The container owns the chart's window from here on.
    m_container = QWidget::createWindowContainer(m_hostView, this);
    m_container->setObjectName(QStringLiteral("chartSurface"));
    m_container->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    delete m_layout->replaceWidget(m_placeholder, m_container);  // the stand-in's layout item
    m_container->show();  // made after this widget was shown, it would stay hidden
    delete m_placeholder;
    m_placeholder = nullptr;
}

void SwitchingImPlotStripChartView::apply(const Fields& fields)
{
    m_hostView->setChartKind(kindShown(fields));
    configure(m_hostView, fields);
    if (m_placeholder) m_placeholder->update();  // the kind or the ranges may have changed
}

}  // namespace quorvel
