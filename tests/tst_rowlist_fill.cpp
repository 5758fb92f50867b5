// RowList fills: what is shown, laid out once, and asked to repaint.
#include "ui/mainwindow.h"
#include "ui/rowlist.h"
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

namespace {

// Runs every posted event (layout requests, repaint requests, the window's paint) and deferred
// deletes.
void runPostedEvents()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A window holding one scrolling list, as the pages hold theirs; refilled as a redraw does.
class ScrollListWindow
{
  public:
    ScrollListWindow()
    {
        window.resize(360, 300);
        auto *layout = new QVBoxLayout(&window);
        scrollArea = makeScrollList(list);
        layout->addWidget(scrollArea);
    }

    void fill(int rows)
    {
        clearRows(list);
        const ListFill fill(list);
        for (int i = 0; i < rows; ++i) {
            auto *row = makeCard();
            row->setParent(fill.column());
            row->setStyleSheet(QStringLiteral("background:%1;").arg(i % 2 ? "#20302A" : "#0E1815"));
            auto *layout = new QHBoxLayout;
            layout->addWidget(new QLabel(QStringLiteral("Row %1").arg(i), row));
            setRowLayout(row, layout);
            list->addWidget(row);
        }
        list->addStretch();
    }

    QList<QRect> rowGeometries() const
    {
        QList<QRect> geometries;
        for (int i = 0; i < list->count(); ++i) {
            if (QWidget *row = list->itemAt(i)->widget())
                geometries.append(row->geometry());
        }
        return geometries;
    }

    QWidget *row(int index) const { return list->itemAt(index)->widget(); }
    QScrollBar *scrollBar() const { return scrollArea->verticalScrollBar(); }

    // The window as it was last painted (the backing store) and as a fresh paint draws it.
    QImage onScreen() const
    {
        return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    }
    QImage drawnAfresh() { return window.grab().toImage().convertToFormat(QImage::Format_RGB32); }

    QWidget window;
    QVBoxLayout *list = nullptr;
    QScrollArea *scrollArea = nullptr;
};

// Counts the UpdateLater events that reach the widgets it watches.
class UpdateLaterCounter : public QObject
{
  public:
    int count = 0;

  protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::UpdateLater)
            ++count;
        return false;
    }
};

} // namespace

class RowListFillTest : public QObject
{
    Q_OBJECT
  private Q_SLOTS:
    void listFillShowsOnlyWhatWasShown_data();
    void listFillShowsOnlyWhatWasShown();
    void listFillLaysRowsOutOnceAtTheirFinalSize_data();
    void listFillLaysRowsOutOnceAtTheirFinalSize();
    void listFillAsksOnlyRowsInViewToRepaint();
    void listFillRepaintsWhatItShows();
    void clearedRowsKeepTheirReplyUntilTheNextRows_data();
    void clearedRowsKeepTheirReplyUntilTheNextRows();
};

void RowListFillTest::listFillShowsOnlyWhatWasShown_data()
{
    QTest::addColumn<bool>("hiddenBefore");
    QTest::newRow("shown list") << false;
    QTest::newRow("list hidden by its owner") << true;
}

void RowListFillTest::listFillShowsOnlyWhatWasShown()
{
    QFETCH(bool, hiddenBefore);
    QWidget window;
    auto *column = new QWidget(&window);
    auto *list = new QVBoxLayout(column);
    window.show();
    column->setHidden(hiddenBefore);
    QLabel *row = nullptr;
    {
        const ListFill fill(list);
        QCOMPARE(fill.column(), column);
        QVERIFY(column->isHidden());
        row = new QLabel(QStringLiteral("row"), fill.column());
        list->addWidget(row);
        QVERIFY(!row->isVisible());
    }
    QCOMPARE(column->isHidden(), hiddenBefore);
    QCOMPARE(row->isVisible(), !hiddenBefore);
    QVERIFY(column->updatesEnabled());
    if (!hiddenBefore)
        QVERIFY(row->geometry().height() > 0); // laid out when shown
}

void RowListFillTest::listFillLaysRowsOutOnceAtTheirFinalSize_data()
{
    QTest::addColumn<int>("rowsBefore");
    QTest::addColumn<int>("rowsAfter");

    QTest::newRow("first rows, scroll bar appears") << 0 << 60;
    QTest::newRow("more rows") << 60 << 200;
    QTest::newRow("fewer rows, scroll bar goes") << 200 << 3;
    QTest::newRow("a few rows") << 3 << 5;
}

void RowListFillTest::listFillLaysRowsOutOnceAtTheirFinalSize()
{
    QFETCH(int, rowsBefore);
    QFETCH(int, rowsAfter);
    ScrollListWindow list;
    list.fill(rowsBefore);
    list.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list.window));
    runPostedEvents();

    list.fill(rowsAfter);
    const QList<QRect> filled = list.rowGeometries();
    const int scrollRange = list.scrollBar()->maximum();
    runPostedEvents(); // the layout requests of the rows, the list and its scroll area

    // A row resized after it was shown would be marked for repainting, in view or not.
    QCOMPARE(filled.size(), rowsAfter);
    QCOMPARE(list.rowGeometries(), filled);
    QCOMPARE(list.scrollBar()->maximum(), scrollRange);
    for (int i = 1; i < filled.size(); ++i)
        QVERIFY(filled.at(i).top() > filled.at(i - 1).bottom()); // stacked, none squeezed away
}

void RowListFillTest::listFillAsksOnlyRowsInViewToRepaint()
{
    ScrollListWindow list;
    list.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list.window));
    runPostedEvents();

    // Each widget shown asks for a repaint by a posted event, and the window's next paint weighs
    // every widget that asked against all of its siblings: the rows out of view must not ask.
    UpdateLaterCounter first, last;
    {
        const ListFill fill(list.list);
        for (int i = 0; i < 100; ++i) {
            auto *row = new QLabel(QStringLiteral("Row %1").arg(i), fill.column());
            row->setMinimumHeight(30);
            if (i == 0)
                row->installEventFilter(&first);
            if (i == 99)
                row->installEventFilter(&last);
            list.list->addWidget(row);
        }
    }
    runPostedEvents();
    QCOMPARE(first.count, 1);
    QCOMPARE(last.count, 0);
}

void RowListFillTest::listFillRepaintsWhatItShows()
{
    ScrollListWindow list;
    list.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list.window));
    const auto paintedAsDrawn = [&list] {
        runPostedEvents(); // the window's paint among them
        return list.onScreen() == list.drawnAfresh();
    };

    list.fill(200);
    QVERIFY2(paintedAsDrawn(), "first fill");
    list.scrollBar()->setValue(list.scrollBar()->maximum() / 2);
    QVERIFY2(paintedAsDrawn(), "scrolled to the middle");
    list.fill(200);
    QVERIFY2(paintedAsDrawn(), "refilled in the middle");
    list.scrollBar()->setValue(list.scrollBar()->maximum());
    QVERIFY2(paintedAsDrawn(), "scrolled to the end");
    list.fill(4);
    QVERIFY2(paintedAsDrawn(), "refilled with a few rows");
    list.fill(120);
    QVERIFY2(paintedAsDrawn(), "refilled with many rows");
    list.scrollBar()->setValue(list.scrollBar()->maximum() / 3);
    QVERIFY2(paintedAsDrawn(), "scrolled to a third");
}

void RowListFillTest::clearedRowsKeepTheirReplyUntilTheNextRows_data()
{
    QTest::addColumn<bool>("refilled");
    QTest::newRow("next rows built") << false;
    QTest::newRow("next rows refilled") << true;
}

// A Refresh empties the list before its wait and sets the new rows after it: the old reply, which
// the builder holds, is released only once the new rows are set.
void RowListFillTest::clearedRowsKeepTheirReplyUntilTheNextRows()
{
    QFETCH(bool, refilled);
    RowList list;
    list.resize(200, 100);
    list.setRowHeight(20);
    auto reply = std::make_shared<QString>(QStringLiteral("old reply"));
    const std::weak_ptr<QString> oldReply = reply;
    list.setRows(3, [reply](int, QWidget *parent) { return new QLabel(*reply, parent); });
    reply.reset();
    QCOMPARE(list.builtRows().size(), 3);

    list.clear();
    QCOMPARE(list.builtRows().size(), 0);
    QCOMPARE(list.count(), 0);
    QVERIFY2(!oldReply.expired(), "released by the clear");

    const auto build = [](int, QWidget *parent) { return new QLabel(QStringLiteral("new"), parent); };
    if (refilled)
        list.setRows(2, build, [](QWidget *, int) {});
    else
        list.setRows(2, build);
    QVERIFY2(oldReply.expired(), "kept past the new rows");
    QCOMPARE(list.count(), 2);
    QCOMPARE(list.builtRows().size(), 2);
    QCOMPARE(qobject_cast<QLabel *>(list.builtRows().first())->text(), QStringLiteral("new"));
}

QTEST_MAIN(RowListFillTest)
#include "tst_rowlist_fill.moc"
