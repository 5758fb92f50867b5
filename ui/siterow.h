#pragma once

#include <QFrame>

#include <array>

class QLabel;

// A site's row on the Analytics page: its name and details over each other, then three figure
// columns (a small caption over the value). Built by the hundred as the per-site list scrolls,
// so the fixed parts are painted by the row itself: the columns' panels and their captions. The
// texts that change with the site stay labels (siteName, siteDetails, figureValue), which tests
// and screen readers read; each figure's label is named for screen readers by its caption. A
// row is styled by the list it is built in (siteRowStyle) and lays out as a card whose columns
// are widgets would, so it paints the same.
class SiteRow : public QFrame
{
  public:
    static constexpr int figureCount = 3; // PR, SoH, °C

    explicit SiteRow(QWidget *list);

    // Shows a site: its name, its details line and its figures, already formatted; the last
    // figure (the temperature) in amber when `warm`.
    void showSite(const QString &name, const QString &details,
                  const std::array<QString, figureCount> &figures, bool warm);

    // Where figure column `index` lies in the row, and its caption.
    QRect figureColumn(int index) const;
    QString figureCaption(int index) const;
    QLabel *figureValue(int index) const { return m_values.at(index); }

  protected:
    void paintEvent(QPaintEvent *event) override;

  private:
    class FigureColumn;

    QLabel *m_name = nullptr;
    QLabel *m_details = nullptr;
    std::array<QLabel *, figureCount> m_values{};
    std::array<FigureColumn *, figureCount> m_columns{}; // owned by the row's layout
};
