#include "ui/siterow.h"

#include "base/palette.h"

#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

namespace {

constexpr int figureColumnWidth = 52;

// The caption's font: the row's, at the caption's size, as the list's style sheet would set it
// on a caption label.
QFont captionFont(const QWidget *row)
{
    QFont font = row->font();
    font.setPixelSize(10);
    return font;
}

// A label of the row, styled by the list's style sheet through its object name.
QLabel *makeRowLabel(const QString &objectName, QWidget *row)
{
    auto *label = new QLabel(row);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The room a caption takes in its column, the size a label showing it would ask for (a plain
// single line); the row paints the caption there.
class CaptionItem : public QLayoutItem
{
  public:
    CaptionItem(const QWidget *row, const QString &text)
        : m_row(row)
        , m_text(text)
    {}

    QString text() const { return m_text; }

    QSize sizeHint() const override
    {
        // Measured once per font: the row's layout asks on every pass.
        const QFont font = captionFont(m_row);
        if (!m_size.isValid() || font != m_font) {
            m_font = font;
            m_size = QFontMetrics(font).boundingRect(QRect(0, 0, 2000, 2000), 0, m_text).size();
        }
        return m_size;
    }
    QSize minimumSize() const override { return sizeHint(); }
    QSize maximumSize() const override { return {QLAYOUTSIZE_MAX, QLAYOUTSIZE_MAX}; }
    Qt::Orientations expandingDirections() const override { return {}; }
    void setGeometry(const QRect &rect) override { m_rect = rect; }
    QRect geometry() const override { return m_rect; }
    bool isEmpty() const override { return false; }

  private:
    const QWidget *m_row;
    QString m_text;
    QRect m_rect;
    mutable QFont m_font;
    mutable QSize m_size;
};

} // namespace

// One figure column in the row's layout: as wide as a column widget fixed at 52 px, it stacks
// the caption over the value label and centres the pair in its room, as a column widget's own
// layout would, without a widget of its own.
class SiteRow::FigureColumn : public QLayoutItem
{
  public:
    FigureColumn(const QWidget *row, const QString &caption, QLabel *value)
        : m_caption(new CaptionItem(row, caption))
    {
        // A column widget's layout takes the style's margins for a child widget.
        const QStyle *style = row->style();
        m_layout.setContentsMargins(style->pixelMetric(QStyle::PM_LayoutLeftMargin),
                                    style->pixelMetric(QStyle::PM_LayoutTopMargin),
                                    style->pixelMetric(QStyle::PM_LayoutRightMargin),
                                    style->pixelMetric(QStyle::PM_LayoutBottomMargin));
        m_layout.setSpacing(1);
        m_layout.setAlignment(Qt::AlignCenter);
        m_layout.addItem(m_caption);
        m_layout.addWidget(value);
    }

    QString caption() const { return m_caption->text(); }
    QRect captionRect() const { return m_caption->geometry(); }

    QSize sizeHint() const override { return {figureColumnWidth, m_layout.sizeHint().height()}; }
    QSize minimumSize() const override { return {figureColumnWidth, m_layout.minimumSize().height()}; }
    QSize maximumSize() const override { return {figureColumnWidth, QLAYOUTSIZE_MAX}; }
    Qt::Orientations expandingDirections() const override { return {}; }
    void setGeometry(const QRect &rect) override
    {
        m_rect = rect;
        m_layout.setGeometry(rect);
    }
    QRect geometry() const override { return m_rect; }
    bool isEmpty() const override { return false; }
    void invalidate() override { m_layout.invalidate(); }

  private:
    QVBoxLayout m_layout;   // on no widget: it only places the value label in this column
    CaptionItem *m_caption; // owned by m_layout
    QRect m_rect;
};

SiteRow::SiteRow(QWidget *list)
    : QFrame(list)
{
    setObjectName(QStringLiteral("card"));
    auto *row = new QHBoxLayout;
    row->setContentsMargins(12, 12, 12, 12);

    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    m_name = makeRowLabel(QStringLiteral("siteName"), this);
    m_details = makeRowLabel(QStringLiteral("siteDetails"), this);
    names->addWidget(m_name);
    names->addWidget(m_details);
    row->addLayout(names, 1);

    const std::array<QString, figureCount> captions = {QStringLiteral("PR"), QStringLiteral("SoH"),
                                                       QStringLiteral("°C")};
    for (int i = 0; i < figureCount; ++i) {
        QLabel *value = makeRowLabel(QStringLiteral("figureValue"), this);
        value->setAlignment(Qt::AlignCenter);
        value->setAccessibleName(captions.at(i)); // the caption is painted, not a label
        m_values.at(i) = value;
        m_columns.at(i) = new FigureColumn(this, captions.at(i), value);
        row->addItem(m_columns.at(i));
    }
    // Filled first and then set, the layout posts the row no layout request.
    setLayout(row);
}

void SiteRow::showSite(const QString &name, const QString &details,
                       const std::array<QString, figureCount> &figures, bool warm)
{
    m_name->setText(name);
    m_details->setText(details);
    for (int i = 0; i < figureCount; ++i)
        m_values.at(i)->setText(figures.at(i));

    // Amber or not, by the list's style sheet; a label already polished is polished anew.
    QLabel *temperature = m_values.back();
    if (temperature->property("warm").toBool() == warm)
        return;
    temperature->setProperty("warm", warm);
    if (temperature->testAttribute(Qt::WA_WState_Polished)) {
        temperature->style()->unpolish(temperature);
        temperature->style()->polish(temperature);
    }
}

QRect SiteRow::figureColumn(int index) const
{
    return m_columns.at(index)->geometry();
}

QString SiteRow::figureCaption(int index) const
{
    return m_columns.at(index)->caption();
}

void SiteRow::paintEvent(QPaintEvent *event)
{
    QFrame::paintEvent(event);
    // Each column's panel and caption, as a column widget and its caption label would paint
    // them under the application style sheet; the value labels paint themselves on top.
    QPainter painter(this);
    const QColor panel(Palette::background);
    painter.setFont(captionFont(this));
    painter.setPen(QColor(Palette::faint));
    for (const FigureColumn *column : m_columns) {
        painter.fillRect(column->geometry(), panel);
        painter.drawText(column->captionRect(), Qt::AlignCenter, column->caption());
    }
}
