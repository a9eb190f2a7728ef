#include "charts/SwitchingImPlotStripChartView.h"

#include "charts/PaintedChartView.h"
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
      m_paintedChart(makePaintedChart())
{
    // The chart's empty axes until the surface replaces it.
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->addWidget(m_paintedChart);
    connect(m_hostView, &ImPlotHostView::samplesAppended, this, &SwitchingImPlotStripChartView::showChartSurface,
            Qt::SingleShotConnection);
    configure(m_hostView, fields);
    m_renderingPaused = fields.isRenderingPaused;
}

PaintedChartView* SwitchingImPlotStripChartView::makePaintedChart()
{
    auto* chart = new PaintedChartView(m_hostView->chartData(), this);
    chart->setObjectName(QStringLiteral("paintedChart"));
    chart->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    return chart;
}

SwitchingImPlotStripChartView::~SwitchingImPlotStripChartView()
{
    m_hostView->setRenderingPaused(true);
    if (!m_container) delete m_hostView;
}

void SwitchingImPlotStripChartView::showChartSurface()
{
    if (m_container || m_openGlRefusal != OpenGlRefusal::none) return;
    if (const OpenGlRefusal refusal = checkOpenGl(); refusal != OpenGlRefusal::none)
        return showChartWithoutOpenGl(refusal);
    // Later failures come from inside the surface's own event handling: taken in once that
    // is over.
    connect(
        m_hostView, &ImPlotHostView::openGlUnavailable, this,
        [this](OpenGlRefusal refusal) {
            QMetaObject::invokeMethod(
                this, [this, refusal] { showChartWithoutOpenGl(refusal); }, Qt::QueuedConnection);
        },
        Qt::SingleShotConnection);
    // The container owns the chart's window from here on.
    m_container = QWidget::createWindowContainer(m_hostView, this);
    m_container->setObjectName(QStringLiteral("chartSurface"));
    m_container->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    delete m_layout->replaceWidget(m_paintedChart, m_container);  // the stand-in's layout item
    m_container->show();  // made after this widget was shown, it would stay hidden
    delete m_paintedChart;
    m_paintedChart = nullptr;
}

// The painted chart as the chart itself, in the GL surface's place if there is one. The
// surface stays, hidden, as the view holds the rings the feeds fill.
void SwitchingImPlotStripChartView::showChartWithoutOpenGl(OpenGlRefusal refusal)
{
    if (m_openGlRefusal != OpenGlRefusal::none) return;
    m_openGlRefusal = refusal;
    qWarning("Strip chart: %s, so the chart is drawn without OpenGL.", qPrintable(openGlRefusalText(refusal)));
    if (!m_paintedChart) {
        m_paintedChart = makePaintedChart();
        delete m_layout->replaceWidget(m_container, m_paintedChart);
        m_container->hide();
        m_paintedChart->show();
    }
    m_paintedChart->setRenderingPaused(m_renderingPaused);
    m_paintedChart->setLive(true);
}

void SwitchingImPlotStripChartView::apply(const Fields& fields)
{
    m_hostView->setChartKind(kindShown(fields));
    configure(m_hostView, fields);
    m_renderingPaused = fields.isRenderingPaused;
    if (m_paintedChart) {
        m_paintedChart->setRenderingPaused(m_renderingPaused);
        m_paintedChart->update();  // the kind or the ranges may have changed
    }
}

}  // namespace quorvel
