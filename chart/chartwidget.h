#pragma once

#include <QJsonArray>
#include <QWidget>

// A small time-series chart of a site's samples: power (mode 0) or state of charge (other modes).
class ChartWidget : public QWidget
{
  public:
    ChartWidget();
    ~ChartWidget() override;

    QJsonArray points; // samples, oldest first; assign, then call update()
    int mode = 0;      // 0: power chart; anything else: state-of-charge chart

  protected:
    void paintEvent(QPaintEvent *event) override;
};
