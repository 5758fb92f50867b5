#include "ui/widgets.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QJsonValue>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

QFrame *makeCard(QWidget *parent)
{
    auto *card = new QFrame(parent);
    card->setObjectName(QStringLiteral("card"));
    return card;
}

QFrame *makeStatTile(const QString &caption, const QString &value)
{
    QFrame *tile = makeCard();
    auto *layout = new QVBoxLayout(tile);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(2);

    layout->addWidget(makeStyledLabel(caption, textStyle(Palette::faint, 10)));
    layout->addWidget(makeStyledLabel(value, boldStyle(17)));
    return tile;
}

QFrame *makeKpiCard(const QString &caption, const QString &value, const QString &color, QWidget *parent)
{
    QFrame *card = makeCard(parent);
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(6);

    QLabel *captionLabel = makeStyledLabel(caption, textStyle(Palette::faint, 11), card);
    captionLabel->setObjectName(QStringLiteral("kpiCaption"));
    layout->addWidget(captionLabel);
    QLabel *valueLabel =
        makeStyledLabel(value, QStringLiteral("color:%1;font-size:22px;font-weight:600;").arg(color), card);
    valueLabel->setObjectName(QStringLiteral("kpiValue"));
    layout->addWidget(valueLabel);
    return card;
}

void fillKpiGrid(QGridLayout *grid, const QList<Kpi> &kpis)
{
    clearLayout(grid);
    // Built inside the page: a widget with a style sheet that is moved into another costs its
    // style worked out twice.
    for (int i = 0; i < kpis.size(); ++i) {
        const Kpi &kpi = kpis.at(i);
        grid->addWidget(makeKpiCard(kpi.caption, kpi.value, kpi.color, grid->parentWidget()), i / 3, i % 3);
    }
}

void clearLayout(QLayout *layout)
{
    if (!layout)
        return;
    while (QLayoutItem *item = layout->takeAt(0)) {
        // Deferred: the button whose click started a redraw may be among these widgets.
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        if (QLayout *nested = item->layout())
            clearLayout(nested);
        delete item;
    }
}

namespace {

// How many handlers of a row are running; a dynamic property, so any row widget can carry it.
const char *const rowInUseProperty = "korvexRowInUse";

int handlersRunning(const QWidget *row)
{
    return row->property(rowInUseProperty).toInt();
}

// Whether no part of `widget` lies within its ancestors, as a row scrolled out of view.
bool outOfView(const QWidget *widget)
{
    QRect area = widget->rect();
    QPoint offset;
    for (const QWidget *w = widget; !w->isWindow() && w->parentWidget() && !area.isEmpty();
         w = w->parentWidget()) {
        offset -= w->pos();
        area &= QRect(offset, w->parentWidget()->size());
    }
    return area.isEmpty();
}

// Drops the UpdateLater events of the widgets in `column` that lie out of view.
class UpdatesInView : public QObject
{
  public:
    explicit UpdatesInView(const QWidget *column)
        : m_column(column)
    {}

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::UpdateLater || !watched->isWidgetType())
            return false;
        const auto *widget = static_cast<const QWidget *>(watched);
        return m_column->isAncestorOf(widget) && outOfView(widget);
    }

  private:
    const QWidget *m_column;
};

// Shows `column` and delivers at once the UpdateLater event its show posted for each of its
// widgets, but only to those in view. Each delivered one marks its widget for repainting, in
// view or not, and the window's next paint weighs every marked widget against all of its
// siblings: with thousands of rows, quadratic. A widget out of view would paint nothing, and
// scrolling it in repaints what the scroll exposes.
void showInView(QWidget *column)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateLater); // those posted before
    column->show();
    UpdatesInView filter(column);
    QCoreApplication::instance()->installEventFilter(&filter);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateLater);
    QCoreApplication::instance()->removeEventFilter(&filter);
}

} // namespace

// A scroll area sizes its widget, and shows or hides its scroll bars, only when it handles a
// layout request. Asked now, while the list is hidden, it gives the list its final size before
// the rows are laid out and shown: a row resized after it is shown is marked for repainting even
// where it lies outside the view, and the window's next paint weighs each marked widget against
// all of its siblings.
void sizeByScrollArea(QWidget *content)
{
    QWidget *viewport = content->parentWidget();
    auto *scrollArea = viewport ? qobject_cast<QAbstractScrollArea *>(viewport->parentWidget()) : nullptr;
    if (!scrollArea || scrollArea->viewport() != viewport)
        return;
    QEvent layoutRequest(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(scrollArea, &layoutRequest);
}

void disposeRow(QWidget *row)
{
    if (handlersRunning(row) > 0) {
        row->hide();
        row->deleteLater();
    } else {
        delete row;
    }
}

void clearRows(QLayout *list)
{
    if (!list)
        return;
    // Hidden meanwhile: a deleted row that is shown would dirty the window's backing store. Shown
    // again as it was: the empty list keeps its size (and its scroll area the scroll position)
    // until it is filled.
    QWidget *column = list->parentWidget();
    const bool wasShown = column && !column->isHidden();
    if (wasShown)
        column->hide();
    // Take every item out first: each deleted child makes its parent's layout search its items.
    QList<QLayoutItem *> items;
    while (QLayoutItem *item = list->takeAt(0))
        items.append(item);
    for (QLayoutItem *item : std::as_const(items)) {
        QWidget *widget = item->widget();
        if (QLayout *nested = item->layout())
            clearRows(nested);
        delete item;
        if (widget)
            disposeRow(widget);
    }
    if (wasShown)
        column->show();
}

RowInUse::RowInUse(QWidget *row)
    : m_row(row)
{
    if (row)
        row->setProperty(rowInUseProperty, handlersRunning(row) + 1);
}

RowInUse::~RowInUse()
{
    if (m_row)
        m_row->setProperty(rowInUseProperty, handlersRunning(m_row) - 1);
}

ListFill::ListFill(QLayout *list)
    : m_column(list ? list->parentWidget() : nullptr)
{
    if (m_column && !m_column->isHidden()) {
        m_wasShown = true;
        m_column->hide();
    }
}

ListFill::~ListFill()
{
    if (!m_column || !m_wasShown)
        return;
    sizeByScrollArea(m_column);
    showInView(m_column);
}

void setRowLayout(QWidget *row, QLayout *layout)
{
    row->setLayout(layout);
}

QPushButton *makeButton(const QString &text, const QString &objectName, Qt::CursorShape cursor,
                        QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    if (cursor != Qt::ArrowCursor)
        button->setCursor(cursor);
    return button;
}

QString textStyle(const QString &color, int px)
{
    return QStringLiteral("color:%1;font-size:%2px;").arg(color).arg(px);
}

QString boldStyle(int px)
{
    return QStringLiteral("font-weight:600;font-size:%1px;").arg(px);
}

QString monospaceStyle(const QString &color, int px)
{
    return QStringLiteral("color:%1;font-family:monospace;font-size:%2px;").arg(color).arg(px);
}

QString styledSpan(const QString &text, const QString &color, int px)
{
    return QStringLiteral("<span style='color:%1;font-size:%2px'>%3</span>")
        .arg(color)
        .arg(px)
        .arg(text.toHtmlEscaped());
}

QLabel *makeStyledLabel(const QString &text, const QString &style, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(style);
    return label;
}

QLabel *makePlainLabel(const QString &text, const QString &style, const QString &objectName, QWidget *parent)
{
    QLabel *label = makeStyledLabel(text, style, parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QString fixed(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

QString numberOrDash(const QJsonValue &value, int decimals, const QString &unit)
{
    if (!value.isDouble())
        return QStringLiteral("–");
    return fixed(value.toDouble(), decimals) + unit;
}

qint64 secondsFromService(double secsSinceEpoch)
{
    // Casting a double beyond qint64's range is undefined, and the service may send any number;
    // 2^53 seconds lie far past any real moment and leave room for the subtraction in timeAgo.
    constexpr double limit = 9007199254740992.0; // 2^53
    if (std::isnan(secsSinceEpoch))
        return 0; // as a missing time stamp reads
    return static_cast<qint64>(std::clamp(secsSinceEpoch, -limit, limit));
}

QString timeAgo(double secsSinceEpoch)
{
    const qint64 d = QDateTime::currentSecsSinceEpoch() - secondsFromService(secsSinceEpoch);
    if (d < 60)
        return QStringLiteral("%1s ago").arg(d);
    if (d < 3600)
        return QStringLiteral("%1m ago").arg(d / 60);
    if (d < 86400)
        return QStringLiteral("%1h ago").arg(d / 3600);
    return QStringLiteral("%1d ago").arg(d / 86400);
}
