#pragma once

#include <QJsonArray>
#include <QVector>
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

  private:
    // One sample with every member the chart reads.
    struct Sample
    {
        double ts = 0;
        double acKw = 0;
        double loadKw = 0;
        double soc = 0;
    };

    // The samples of `points`, read out of JSON again only when `points` holds another array.
    const QVector<Sample> &samples();

    QJsonArray m_convertedPoints; // the array m_samples was read from
    QVector<Sample> m_samples;
};
