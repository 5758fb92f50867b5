#pragma once

#include <QDialog>
#include <QString>

class ChartWidget;
class QHBoxLayout;
class QLabel;

// The close-up view of one site: live figures, two charts over 24 hours or 7 days, its token.
class SiteDetailDialog : public QDialog
{
  public:
    SiteDetailDialog(int siteId, const QString &siteName, QWidget *parent = nullptr);
    ~SiteDetailDialog() override;

  private:
    void populate();

    int siteId;
    QString siteName;
    int hours = 24;
    QHBoxLayout *statsRow = nullptr;
    ChartWidget *powerChart = nullptr;
    ChartWidget *socChart = nullptr;
    QLabel *tokenLabel = nullptr;
    QLabel *metaLabel = nullptr;
    QLabel *socTitle = nullptr;
};
