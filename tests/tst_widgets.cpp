/*
 * Qt Test suite for the shared widget helpers: empty cards, text styles, buttons, palette colours,
 * KPI cards and stat tiles, the KPI grid filler, the two layout-clearing helpers, and the
 * relative-time helpers. Each data-driven test has a _data slot that adds columns and rows, and a
 * same-named slot that fetches one row per run. Several tests depend on deferred deletion: they
 * hold QPointer guards, check the objects are still alive, call settle(), and then expect the
 * guards to be null. The time tests retry up to five times and accept a result only if the clock's
 * second (or UTC date) did not change during the call.
 */
#include "ui/mainwindow.h"
#include "ui/widgets.h"

#include "testhelpers.h"

#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>
#include <limits>
#include <memory>

using MakeTile = std::function<QFrame *()>;
// Registers the factory type so QTest::addColumn<MakeTile> and QFETCH can store a tile-building
// lambda in a data row.
Q_DECLARE_METATYPE(MakeTile)

namespace {

// Returns one entry per layout item. An item that is not a QLabel widget (a spacer, a nested
// layout or another widget type) gives a null entry, so callers can check both the item count and
// that every entry is a label.
QList<QLabel *> labelsOf(QLayout *layout)
{
    QList<QLabel *> labels;
    for (int i = 0; i < layout->count(); ++i)
        labels << qobject_cast<QLabel *>(layout->itemAt(i)->widget());
    return labels;
}

// Relies on the caption being the first item of the card's layout, as the tile tests establish for
// KPI cards.
QString captionOf(QWidget *card)
{
    return labelsOf(card->layout()).value(0)->text();
}

// Worked example: count 3 with prefix "KPI " gives "KPI 0"/"0 MW", "KPI 1"/"10 MW" and "KPI 2"/"20
// MW", all in #00E58F. That colour is why kpiGridPositions expects a green value style.
QList<Kpi> numberedKpis(int count, const QString &prefix)
{
    QList<Kpi> kpis;
    for (int i = 0; i < count; ++i)
        kpis.append({prefix + QString::number(i), QString::number(i * 10) + " MW", "#00E58F"});
    return kpis;
}

} // namespace

class WidgetsTest : public QObject
{
    Q_OBJECT
  private Q_SLOTS:
    void makeCardIsAnEmptyNamedFrame();
    void textStyleSpellsTheLiteralStyle_data();
    void textStyleSpellsTheLiteralStyle();
    void makeButtonSetsKindAndOnlyAskedCursor();
    void paletteGivesThePaintedColours();
    void kpiCardNamesItsLabels();
    void tileLayoutAndStyles_data();
    void tileLayoutAndStyles();
    void kpiGridPositions_data();
    void kpiGridPositions();
    void secondFillReplacesFirst();
    void clearLayoutEmptiesEveryDepth();
    void clearLayoutOnNullOrEmptyLayout();
    void clearRowsDeletesAtOnceButRowsInUse();
    void timeAgoRelativeToNow_data();
    void timeAgoRelativeToNow();
    void timeAgoOfZeroCountsDaysSinceEpoch();
    void timeAgoOfOutOfRangeMoments_data();
    void timeAgoOfOutOfRangeMoments();
};

// makeCard hands back a frame with no parent, so the unique_ptr is its only owner. The card must
// carry no layout or children, leaving callers to add their own.
void WidgetsTest::makeCardIsAnEmptyNamedFrame()
{
    std::unique_ptr<QFrame> card(makeCard());
    QCOMPARE(card->objectName(), QString("card"));
    QCOMPARE(card->parent(), nullptr);
    QCOMPARE(card->layout(), nullptr);
    QVERIFY(card->children().isEmpty());
}

// Each row compares a built string with the literal it must equal, so a changed hex colour, unit
// or declaration order fails by name. The last row relies on textStyle ending in ';', which lets
// further declarations be appended directly.
void WidgetsTest::textStyleSpellsTheLiteralStyle_data()
{
    QTest::addColumn<QString>("built");
    QTest::addColumn<QString>("literal");
    QTest::newRow("secondary") << textStyle(Palette::secondary, 12)
                               << QStringLiteral("color:#93A69D;font-size:12px;");
    QTest::newRow("faint") << textStyle(Palette::faint, 10)
                           << QStringLiteral("color:#6F827A;font-size:10px;");
    QTest::newRow("red") << textStyle(Palette::red, 12) << QStringLiteral("color:#FF6B6B;font-size:12px;");
    QTest::newRow("green") << textStyle(Palette::green, 11)
                           << QStringLiteral("color:#00E58F;font-size:11px;");
    QTest::newRow("with margin") << textStyle(Palette::secondary, 11) + QStringLiteral("margin-top:8px;")
                                 << QStringLiteral("color:#93A69D;font-size:11px;margin-top:8px;");
}

void WidgetsTest::textStyleSpellsTheLiteralStyle()
{
    QFETCH(QString, built);
    QFETCH(QString, literal);
    QCOMPARE(built, literal);
}

// WA_SetCursor is set only once setCursor has been called. The button made without a cursor must
// not have it, so it keeps inheriting its parent's cursor.
void WidgetsTest::makeButtonSetsKindAndOnlyAskedCursor()
{
    QWidget parent;
    std::unique_ptr<QPushButton> plain(makeButton(QStringLiteral("Cancel"), QStringLiteral("ghost")));
    QCOMPARE(plain->text(), QStringLiteral("Cancel"));
    QCOMPARE(plain->objectName(), QStringLiteral("ghost"));
    QVERIFY(!plain->testAttribute(Qt::WA_SetCursor));
    QVERIFY(!plain->parent());

    // This button is parented to `parent`, which deletes it, so a raw pointer is enough here. The
    // first button has no parent, which is why it needs a unique_ptr.
    QPushButton *pointing =
        makeButton(QStringLiteral("Ack"), QStringLiteral("link"), Qt::PointingHandCursor, &parent);
    QCOMPARE(pointing->parent(), &parent);
    QVERIFY(pointing->testAttribute(Qt::WA_SetCursor));
    QCOMPARE(pointing->cursor().shape(), Qt::PointingHandCursor);
}

void WidgetsTest::paletteGivesThePaintedColours()
{
    // The chart paints with these; they were written out as RGB before.
    QCOMPARE(QColor(Palette::green), QColor(0, 229, 143));
    QCOMPARE(QColor(Palette::amber), QColor(255, 194, 75));
    QCOMPARE(QColor(Palette::lime), QColor(168, 255, 96));
}

// The value label's style carries the accent passed in: Palette::amber is 255,194,75, which is
// #FFC24B in hex, at 22px and weight 600.
void WidgetsTest::kpiCardNamesItsLabels()
{
    std::unique_ptr<QFrame> card(
        makeKpiCard(QStringLiteral("Load"), QStringLiteral("312 kW"), Palette::amber));
    KORVEX_REQUIRE_CHILD(caption, QLabel, card.get(), "kpiCaption");
    KORVEX_REQUIRE_CHILD(value, QLabel, card.get(), "kpiValue");
    QCOMPARE(caption->text(), QStringLiteral("Load"));
    QCOMPARE(value->text(), QStringLiteral("312 kW"));
    QCOMPARE(value->styleSheet(), QStringLiteral("color:#FFC24B;font-size:22px;font-weight:600;"));
}

// The two rows differ only in margins, spacing and the two label styles. The stat tile's value
// style sets no colour, while the KPI card's value takes the accent.
void WidgetsTest::tileLayoutAndStyles_data()
{
    QTest::addColumn<MakeTile>("make");
    QTest::addColumn<QMargins>("margins");
    QTest::addColumn<int>("spacing");
    QTest::addColumn<QString>("captionStyle");
    QTest::addColumn<QString>("valueStyle");

    QTest::newRow("stat tile") << MakeTile([] { return makeStatTile("Load", "312 kW"); })
                               << QMargins(12, 8, 12, 8) << 2 << "color:#6F827A;font-size:10px;"
                               << "font-weight:600;font-size:17px;";
    QTest::newRow("kpi card") << MakeTile([] { return makeKpiCard("Load", "312 kW", "#FFC24B"); })
                              << QMargins(14, 12, 14, 12) << 6 << "color:#6F827A;font-size:11px;"
                              << "color:#FFC24B;font-size:22px;font-weight:600;";
}

// Both kinds must be a "card" frame whose vertical layout holds exactly two labels, caption then
// value, with no stretch factor or alignment on either item.
void WidgetsTest::tileLayoutAndStyles()
{
    QFETCH(MakeTile, make);
    QFETCH(QMargins, margins);
    QFETCH(int, spacing);
    QFETCH(QString, captionStyle);
    QFETCH(QString, valueStyle);

    std::unique_ptr<QFrame> tile(make());

    QCOMPARE(tile->objectName(), QString("card"));
    QCOMPARE(tile->parent(), nullptr);
    auto *layout = qobject_cast<QVBoxLayout *>(tile->layout());
    QVERIFY(layout);
    QCOMPARE(layout->contentsMargins(), margins);
    QCOMPARE(layout->spacing(), spacing);
    const QList<QLabel *> labels = labelsOf(layout);
    QCOMPARE(labels.size(), 2);
    QVERIFY(labels[0] && labels[1]);
    QCOMPARE(labels[0]->text(), QString("Load"));
    QCOMPARE(labels[0]->styleSheet(), captionStyle);
    QCOMPARE(labels[1]->text(), QString("312 kW"));
    QCOMPARE(labels[1]->styleSheet(), valueStyle);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(layout->stretch(i), 0);
        QCOMPARE(layout->itemAt(i)->alignment(), Qt::Alignment());
    }
}

// Cards fill three columns row by row, so the KPI at index i sits at (i / 3, i % 3). For example,
// index 6, the seventh, lands at (2, 0). The empty row checks that nothing is added at all.
void WidgetsTest::kpiGridPositions_data()
{
    using Positions = QList<QPair<int, int>>;
    QTest::addColumn<int>("count");
    QTest::addColumn<Positions>("positions");

    QTest::newRow("empty") << 0 << Positions{};
    QTest::newRow("one") << 1 << Positions{{0, 0}};
    QTest::newRow("one full row") << 3 << Positions{{0, 0}, {0, 1}, {0, 2}};
    QTest::newRow("six") << 6 << Positions{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}};
    QTest::newRow("seven") << 7 << Positions{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0}};
}

void WidgetsTest::kpiGridPositions()
{
    using Positions = QList<QPair<int, int>>;
    QFETCH(int, count);
    QFETCH(Positions, positions);
    // The grid is installed on `host`, so each card added to it must end up with `host` as its
    // parent widget.
    QWidget host;
    auto *grid = new QGridLayout(&host);
    const QList<Kpi> kpis = numberedKpis(count, "KPI ");

    fillKpiGrid(grid, kpis);

    QCOMPARE(grid->count(), positions.size());
    for (int i = 0; i < positions.size(); ++i) {
        const auto [row, column] = positions.at(i);
        QLayoutItem *item = grid->itemAtPosition(row, column);
        QVERIFY2(item && item->widget(), qPrintable(QString("nothing at %1,%2").arg(row).arg(column)));
        QCOMPARE(item->alignment(), Qt::Alignment());
        QWidget *card = item->widget();
        QCOMPARE(card->objectName(), QString("card"));
        QCOMPARE(card->parentWidget(), &host);
        const QList<QLabel *> labels = labelsOf(card->layout());
        QCOMPARE(labels.value(0)->text(), kpis.at(i).caption);
        QCOMPARE(labels.value(1)->text(), kpis.at(i).value);
        QCOMPARE(labels.value(1)->styleSheet(), QString("color:#00E58F;font-size:22px;font-weight:600;"));
    }
}

// The first fill of seven cards spans three rows. The second fill of two must leave only (0,0) and
// (0,1), with nothing left over at (0,2) or (2,0).
void WidgetsTest::secondFillReplacesFirst()
{
    QWidget host;
    auto *grid = new QGridLayout(&host);
    fillKpiGrid(grid, numberedKpis(7, "first "));
    QList<QPointer<QWidget>> firstCards;
    for (int i = 0; i < grid->count(); ++i)
        firstCards << grid->itemAt(i)->widget();
    QCOMPARE(firstCards.size(), 7);

    fillKpiGrid(grid, numberedKpis(2, "second "));

    QCOMPARE(grid->count(), 2);
    QCOMPARE(captionOf(grid->itemAtPosition(0, 0)->widget()), QString("second 0"));
    QCOMPARE(captionOf(grid->itemAtPosition(0, 1)->widget()), QString("second 1"));
    QCOMPARE(grid->itemAtPosition(0, 2), nullptr);
    QCOMPARE(grid->itemAtPosition(2, 0), nullptr);
    // The old cards are out of the grid but only scheduled for deletion, not deleted yet.
    for (const QPointer<QWidget> &card : firstCards) {
        QVERIFY(card);
        QCOMPARE(grid->indexOf(card), -1);
    }
    // Once settle() has run, every first-fill card must be gone, while the grid still holds
    // exactly the two new cards.
    settle();
    for (const QPointer<QWidget> &card : firstCards)
        QVERIFY(!card);
    QCOMPARE(grid->count(), 2);
}

// Builds three levels of nesting: a label; a row with a button, a stretch and a grid holding a
// label at (1,1); then a spacing and a stretch. This mixes widgets, nested layouts and spacer
// items.
void WidgetsTest::clearLayoutEmptiesEveryDepth()
{
    QWidget host;
    auto *outer = new QVBoxLayout(&host);
    QPointer<QLabel> top = new QLabel("top");
    outer->addWidget(top);
    auto *row = new QHBoxLayout;
    outer->addLayout(row);
    QPointer<QPushButton> inRow = new QPushButton("row");
    row->addWidget(inRow);
    row->addStretch(1);
    auto *grid = new QGridLayout;
    row->addLayout(grid);
    QPointer<QLabel> inGrid = new QLabel("grid");
    grid->addWidget(inGrid, 1, 1);
    outer->addSpacing(12);
    outer->addStretch();
    QPointer<QLayout> rowGuard = row;
    QPointer<QLayout> gridGuard = grid;
    // A child of the host that is not in the layout is not the layout's to remove.
    QPointer<QLabel> outside = new QLabel("outside", &host);

    clearLayout(outer);

    QCOMPARE(outer->count(), 0);
    QCOMPARE(host.layout(), outer);
    // The nested layouts are deleted at once, but the widgets inside them are only scheduled for
    // deletion and stay alive until settle().
    QVERIFY(!rowGuard);
    QVERIFY(!gridGuard);
    QVERIFY(top && inRow && inGrid);
    settle();
    QVERIFY(!top);
    QVERIFY(!inRow);
    QVERIFY(!inGrid);
    QVERIFY(outside);

    // The emptied layout stays installed and takes new contents.
    auto *again = new QLabel("again");
    outer->addWidget(again);
    QCOMPARE(outer->count(), 1);
    QCOMPARE(again->parentWidget(), &host);
}

// A null layout and an already-empty layout must both be accepted without effect, leaving the
// layout installed and unrelated children untouched.
void WidgetsTest::clearLayoutOnNullOrEmptyLayout()
{
    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    QPointer<QLabel> outside = new QLabel("outside", &host);

    clearLayout(nullptr);
    clearLayout(layout);
    settle();

    QCOMPARE(host.layout(), layout);
    QCOMPARE(layout->count(), 0);
    QVERIFY(outside);
}

// Unlike clearLayout, clearRows deletes rows immediately. The exception is a row marked by a live
// RowInUse, which is only handed to deleteLater.
void WidgetsTest::clearRowsDeletesAtOnceButRowsInUse()
{
    QWidget column;
    auto *list = new QVBoxLayout(&column);
    QPointer<QWidget> plain = new QLabel(QStringLiteral("plain"), &column);
    QPointer<QWidget> inUse = new QFrame(&column);
    QPointer<QWidget> wasInUse = new QFrame(&column);
    auto *nested = new QHBoxLayout;
    QPointer<QWidget> deep = new QLabel(QStringLiteral("deep"), &column);
    nested->addWidget(deep);
    list->addWidget(plain);
    list->addWidget(inUse);
    list->addWidget(wasInUse);
    list->addLayout(nested);
    list->addStretch();
    column.show();

    // The inner scope ends both of its marks. `twice` must not clear the outer mark on inUse,
    // while wasInUse is left with no mark and is deleted at once.
    const RowInUse marked(inUse);
    {
        const RowInUse twice(inUse); // a handler that runs again inside its own wait
        const RowInUse released(wasInUse);
    }
    clearRows(list);
    QCOMPARE(list->count(), 0);
    QVERIFY(!plain);
    QVERIFY(!deep);
    QVERIFY(!wasInUse);
    QVERIFY(inUse); // its handler still runs: only handed to deleteLater
    QVERIFY(column.isVisible());
    settle();
    QVERIFY(!inUse);

    clearRows(nullptr); // nothing to do
}

// Expected forms: below 60 s in seconds, below 3600 s in minutes, below 86400 s in hours,
// otherwise in days, always rounded down. For example, -172799 s is 1.99 days and shows as "1d
// ago". Moments ahead of now keep the seconds form with a minus sign, whatever their size.
void WidgetsTest::timeAgoRelativeToNow_data()
{
    QTest::addColumn<double>("offset"); // the moment, relative to now, in seconds
    QTest::addColumn<QString>("expected");

    QTest::newRow("now") << 0.0 << "0s ago";
    QTest::newRow("59 s") << -59.0 << "59s ago";
    QTest::newRow("60 s") << -60.0 << "1m ago";
    QTest::newRow("3599 s") << -3599.0 << "59m ago";
    QTest::newRow("3600 s") << -3600.0 << "1h ago";
    QTest::newRow("86399 s") << -86399.0 << "23h ago";
    QTest::newRow("86400 s") << -86400.0 << "1d ago";
    QTest::newRow("172799 s") << -172799.0 << "1d ago";
    QTest::newRow("172800 s") << -172800.0 << "2d ago";
    QTest::newRow("400 days") << -400.0 * 86400 << "400d ago";
    QTest::newRow("5 s ahead") << 5.0 << "-5s ago";
    QTest::newRow("2 h ahead") << 7200.0 << "-7200s ago";
    // Truncated before the subtraction: 59.1 s ago lies in the second that is 60 s back.
    QTest::newRow("fraction below a minute") << -59.1 << "1m ago";
    // before + 5.9 truncates to before + 5, giving a difference of -5.
    QTest::newRow("fraction ahead") << 5.9 << "-5s ago";
}

void WidgetsTest::timeAgoRelativeToNow()
{
    QFETCH(double, offset);
    QFETCH(QString, expected);

    // The clock may tick between reading it here and inside timeAgo: only a result taken
    // within one second of the clock counts.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const QString text = timeAgo(double(before) + offset);
        if (QDateTime::currentSecsSinceEpoch() == before) {
            QCOMPARE(text, expected);
            return;
        }
    }
    QFAIL("the clock ticked during every attempt");
}

// Zero is taken as the epoch, so the text counts whole days from 1970-01-01 to today's UTC date.
// The retry guards only against the UTC date changing mid-call.
void WidgetsTest::timeAgoOfZeroCountsDaysSinceEpoch()
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const QString text = timeAgo(0);
        if (QDateTime::currentDateTimeUtc().date() == before.date()) {
            const qint64 days = QDate(1970, 1, 1).daysTo(before.date());
            // The floor of 19000 days ensures the clock reads a date far past the epoch, so the
            // days branch is actually exercised.
            QVERIFY(days > 19000);
            QCOMPARE(text, QString("%1d ago").arg(days));
            return;
        }
    }
    QFAIL("the date changed during every attempt");
}

void WidgetsTest::timeAgoOfOutOfRangeMoments_data()
{
    // Time stamps from the service that no 64-bit count of seconds can hold: each is clamped to
    // ±2^53 seconds before it is truncated; NaN reads as 0, like a missing time stamp.
    const double limit = 9007199254740992.0;
    QTest::addColumn<double>("moment");
    QTest::addColumn<double>("clampedTo");
    QTest::newRow("1e19") << 1e19 << limit;
    QTest::newRow("-1e19") << -1e19 << -limit;
    QTest::newRow("largest double") << std::numeric_limits<double>::max() << limit;
    QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << limit;
    QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity() << -limit;
    QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << 0.0;
    QTest::newRow("2^53 itself") << limit << limit;
}

void WidgetsTest::timeAgoOfOutOfRangeMoments()
{
    QFETCH(double, moment);
    QFETCH(double, clampedTo);
    // The clamped limits are exact in a double, so converting clampedTo to qint64 loses nothing.
    // NaN expects 0.
    QCOMPARE(secondsFromService(moment), qint64(clampedTo));
    for (int attempt = 0; attempt < 5; ++attempt) {
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const QString text = timeAgo(moment);
        if (QDateTime::currentSecsSinceEpoch() == before) {
            // For +2^53 the difference is hugely negative and takes the seconds branch. For -2^53
            // and NaN it is a large positive number and takes the days branch, so these two forms
            // cover every row.
            const qint64 d = before - qint64(clampedTo);
            QCOMPARE(text, d < 60 ? QString("%1s ago").arg(d) : QString("%1d ago").arg(d / 86400));
            return;
        }
    }
    QFAIL("the clock ticked during every attempt");
}

QTEST_MAIN(WidgetsTest)
#include "tst_widgets.moc"
