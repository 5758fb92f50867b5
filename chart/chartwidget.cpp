#include "chart/chartwidget.h"

ChartWidget::ChartWidget()
{
    setMinimumHeight(150);
}

ChartWidget::~ChartWidget() = default;

void ChartWidget::paintEvent(QPaintEvent *) {}
