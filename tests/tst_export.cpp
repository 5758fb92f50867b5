/*
 * Tests the main window's Export action against a fake service. Each test queues replies on the
 * service and builds a ModalDriver holding one scripted answer per expected modal, in the order
 * the modals should appear. It then clicks Export and checks, in order, which modals showed, their
 * parents, the routes requested and the bytes left on disk. initTestCase points HOME at a
 * temporary folder so the suggested download folder is known. init builds a fresh scratch folder,
 * service, API base override and window for each test, and cleanup tears them down again. The
 * helpers below turn each answered modal into one line, so a whole sequence compares in a single
 * QCOMPARE.
 */
#include "fakeservice.h"
#include "modal.h"
#include "testhelpers.h"

#include "ui/mainwindow.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <unistd.h>

namespace {

// Key the fake service answers under and records in routes() for each export request it receives.
const QString exportRoute = QStringLiteral("GET export");

using Answer = ModalDriver::Answer;

// Renders a modal as "file dialog | title" or "icon | title | text"; for example, a warning box
// titled Export saying "Could not save the file." gives exactly couldNotSave. Any other widget
// type yields "unexpected" plus its class name, so a wrong modal shows up in the failure output.
QString describe(const ModalDriver::Opened &modal)
{
    if (modal.is(QFileDialog::staticMetaObject))
        return QStringLiteral("file dialog | ") + modal.title;
    if (modal.is(QMessageBox::staticMetaObject)) {
        // Only Warning and Information get a name; a box with any other icon, a question box
        // included, becomes "other box" and matches none of the expected strings.
        const QString icon = modal.icon == QMessageBox::Warning       ? QStringLiteral("warning")
                             : modal.icon == QMessageBox::Information ? QStringLiteral("information")
                                                                      : QStringLiteral("other box");
        return icon + QStringLiteral(" | ") + modal.title + QStringLiteral(" | ") + modal.text;
    }
    return QStringLiteral("unexpected ") + QLatin1String(modal.type->className());
}

// describe() of each modal widget the driver answered, in order of opening.
QStringList shownBy(const ModalDriver &driver)
{
    QStringList shown;
    for (const ModalDriver::Opened &modal : driver.opened())
        shown.append(describe(modal));
    return shown;
}

// The parent of each modal widget the driver answered.
QList<QWidget *> parentsIn(const ModalDriver &driver)
{
    QList<QWidget *> parents;
    for (const ModalDriver::Opened &modal : driver.opened())
        parents.append(modal.parent);
    return parents;
}

// Types path into the file dialog's name field, found by its object name, and accepts. A modal
// that is not a file dialog is dismissed instead, so the run goes on and the mismatch appears in
// shownBy.
Answer saveAs(const QString &path)
{
    return [path](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog)
            return ModalDriver::dismissModal(modal);
        dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(path);
        static_cast<QDialog *>(dialog)->accept();
    };
}

// Accepts the file dialog with whatever file it preselected, so the export lands on the suggested
// path.
Answer acceptAsOffered()
{
    return [](QWidget *modal) {
        if (auto *dialog = qobject_cast<QFileDialog *>(modal))
            static_cast<QDialog *>(dialog)->accept();
        else
            ModalDriver::dismissModal(modal);
    };
}

QString savedTo(const QString &path)
{
    return QStringLiteral("information | Export | Saved to:\n") + path;
}

// Only the file name goes into the prompt; for a target ".../fleet.json" the text reads
// "fleet.json already exists." followed by the question on a new line.
QString replacePrompt(const QString &path)
{
    return QStringLiteral("warning | Export data | ") + QFileInfo(path).fileName() +
           QStringLiteral(" already exists.\nDo you want to replace it?");
}

const QString couldNotExport = QStringLiteral("warning | Export | Could not export your data.");
const QString couldNotSave = QStringLiteral("warning | Export | Could not save the file.");
const QString fileDialog = QStringLiteral("file dialog | Export data");

// A file that cannot be opened yields a marker rather than empty bytes, so a missing file never
// equals an expected empty or small body.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

// True only if the file opened and every byte was written.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Hidden entries are included and sorted by name, so a stray temporary file left beside a target
// makes the listing differ.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class ExportTest : public QObject
{
    Q_OBJECT
  private Q_SLOTS:
    // Runs once for the whole suite. XDG_CONFIG_HOME is unset so the download location is resolved
    // from the new HOME alone. The final check confirms it resolves to HOME/Downloads before any
    // test relies on it.
    void initTestCase()
    {
        // A home of our own, so the suggested download folder is known and starts empty.
        QVERIFY(home.isValid());
        qputenv("HOME", QFile::encodeName(home.path()));
        qunsetenv("XDG_CONFIG_HOME");
        downloads = home.filePath(QStringLiteral("Downloads"));
        QVERIFY(QDir().mkpath(downloads));
        QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation), downloads);
    }

    // Runs before every test, so no window, reply queue or scratch file carries over. The API base
    // override exists before the window is built. Requests are cleared last, so routes() holds
    // only what the test itself triggers, not what the window sent while opening.
    void init()
    {
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(work->isValid());
        QVERIFY(entries(downloads).isEmpty());
        service = std::make_unique<FakeService>();
        base = std::make_unique<ApiBaseOverride>(service->apiBase());
        window = new MainWindow;
        // Closing the window deletes it, which nulls the QPointer; windowGoneDuringTheWait checks
        // exactly that.
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->show();
        exportButton = findButton(window, QStringLiteral("Export"));
        QVERIFY2(exportButton, "no Export button");
        service->clearRequests();
    }

    void cleanup()
    {
        // If the test already closed the window, the QPointer is null and deleting null does
        // nothing.
        delete window;
        // Signing out leaves a sign-in window behind.
        const QWidgetList leftovers = QApplication::topLevelWidgets();
        for (QWidget *widget : leftovers) {
            if (widget->isVisible())
                widget->deleteLater();
        }
        settle();
        // The override is dropped before the service it points at is destroyed.
        base.reset();
        service.reset();
        // Emptied and recreated so the next init's check that Downloads is empty holds.
        QDir(downloads).removeRecursively();
        QDir().mkpath(downloads);
        // A locked folder must be opened up again before the scratch folder can go.
        for (const QString &name : entries(work->path()))
            QFile::setPermissions(work->filePath(name),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        work.reset();
    }

    void offersTheDownloadFolderAndSavesThere()
    {
        const QByteArray body = R"({"sites":[{"id":1,"name":"Alpha"}]})";
        service->reply(exportRoute, 200, body);
        QStringList offered;
        QStringList filters;
        QFileDialog::AcceptMode mode = QFileDialog::AcceptOpen;
        // The first answer records what the file dialog offers before accepting it as offered.
        ModalDriver script({[&](QWidget *modal) {
                                if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
                                    offered = dialog->selectedFiles();
                                    filters = dialog->nameFilters();
                                    mode = dialog->acceptMode();
                                }
                                acceptAsOffered()(modal);
                            },
                            ModalDriver::press(QMessageBox::Ok)});
        QList<QStringList> routesAtOpen; // what had gone over the wire when each modal opened
        // Called as each modal opens, snapshotting the routes sent so far.
        script.onOpen = [&](QWidget *) { routesAtOpen.append(service->routes()); };
        exportButton->click();

        const QString suggested = QDir(downloads).filePath(QStringLiteral("korvex-export.json"));
        QCOMPARE(offered, QStringList{suggested});
        QCOMPARE(filters, QStringList{QStringLiteral("JSON (*.json)")});
        QCOMPARE(mode, QFileDialog::AcceptSave);
        QCOMPARE(shownBy(script), (QStringList{fileDialog, savedTo(suggested)}));
        QCOMPARE(parentsIn(script), (QList<QWidget *>{window, window}));
        // The data is fetched before the operator is asked where to put it.
        QCOMPARE(routesAtOpen.first(), QStringList{exportRoute});
        // Exactly one request: neither the dialog nor the save fetches again.
        QCOMPARE(service->routes(), QStringList{exportRoute});
        QCOMPARE(readAll(suggested), body);
    }

    // Bodies whose whitespace, line endings or UTF-8 would change if the content were parsed or
    // re-encoded. The large row has 200000 records, with a newline after each record whose index
    // is a multiple of seven.
    void savesTheBodyByteForByte_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("indented, final newline") << QByteArray("{\n  \"sites\": [\n    1,\n    2\n  ]\n}\n");
        QTest::newRow("no final newline") << QByteArray("{\"sites\":[]}");
        QTest::newRow("CRLF, tabs and trailing blanks")
            << QByteArray("{\r\n\t\"a\": 1 ,  \r\n\t\"b\":\"x\"}  \r\n");
        QTest::newRow("UTF-8 text") << QByteArray(
            "{\"name\":\"S\xc3\xa3o Jo\xc3\xa3o \xe2\x80\x93 \xe2\x98\x80\"}");
        QTest::newRow("a single space") << QByteArray(" ");
        QByteArray large;
        for (int i = 0; i < 200000; ++i)
            large += "{\"t\":" + QByteArray::number(i) + (i % 7 ? "}," : "},\n");
        QTest::newRow("several megabytes") << large;
    }

    // The folder must hold only fleet.json afterwards, so no temporary file is left beside the
    // target.
    void savesTheBodyByteForByte()
    {
        QFETCH(QByteArray, body);
        service->reply(exportRoute, 200, body);
        const QString target = work->filePath(QStringLiteral("fleet.json"));
        ModalDriver script({saveAs(target), ModalDriver::press(QMessageBox::Ok)});
        exportButton->click();

        QCOMPARE(shownBy(script), (QStringList{fileDialog, savedTo(target)}));
        QCOMPARE(readAll(target), body);
        QCOMPARE(entries(work->path()), QStringList{QStringLiteral("fleet.json")});
    }

    // The old file is 4096 bytes plus a tail, far longer than the new body, so a write that did
    // not truncate would leave old bytes after it. Answering Yes to the replace prompt lets the
    // save proceed.
    void overwritesALongerFileExactly()
    {
        const QByteArray body = "{\"v\":2}";
        service->reply(exportRoute, 200, body);
        const QString target = work->filePath(QStringLiteral("fleet.json"));
        QVERIFY(writeFile(target, QByteArray(4096, 'x') + "\nold tail\n"));
        ModalDriver script(
            {saveAs(target), ModalDriver::press(QMessageBox::Yes), ModalDriver::press(QMessageBox::Ok)});
        exportButton->click();

        QCOMPARE(shownBy(script), (QStringList{fileDialog, replacePrompt(target), savedTo(target)}));
        QCOMPARE(readAll(target), body);
        QCOMPARE(entries(work->path()), QStringList{QStringLiteral("fleet.json")});
    }

    // Dismissing the file dialog must end the export: no message box, no file in Downloads, and no
    // modal still open.
    void cancelShowsNothing()
    {
        service->reply(exportRoute, 200, "{\"sites\":[]}");
        ModalDriver script({[](QWidget *modal) { ModalDriver::dismissModal(modal); }});
        exportButton->click();

        QCOMPARE(shownBy(script), QStringList{fileDialog});
        QCOMPARE(service->routes(), QStringList{exportRoute});
        QVERIFY(entries(downloads).isEmpty());
        QVERIFY(!QApplication::activeModalWidget());
    }

    // A 200 with an empty body counts as a failure just like an error status or an unreachable
    // service.
    void failedDownloadWarnsBeforeAnyDialog_data()
    {
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("service unreachable") << false << 0 << QByteArray();
        QTest::newRow("server error with a body") << true << 500 << QByteArray(R"({"error":"internal"})");
        QTest::newRow("not found page") << true << 404 << QByteArray("<html>Not Found</html>");
        QTest::newRow("signed out") << true << 401 << QByteArray(R"({"error":"unauthorised"})");
        QTest::newRow("empty body") << true << 200 << QByteArray();
    }

    // The warning must be the only modal, parented to the window, and no file may appear anywhere.
    void failedDownloadWarnsBeforeAnyDialog()
    {
        QFETCH(bool, reachable);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        service->reply(exportRoute, status, body);
        std::unique_ptr<ApiBaseOverride> closed;
        // For the unreachable row, a second override points the window at an origin no service
        // listens on. It lives only until this test returns, ahead of cleanup.
        if (!reachable)
            closed = std::make_unique<ApiBaseOverride>(FakeService::closedOrigin() +
                                                       QStringLiteral("/api/tessary"));
        ModalDriver script({ModalDriver::press(QMessageBox::Ok)});
        exportButton->click();

        QCOMPARE(shownBy(script), QStringList{couldNotExport});
        QCOMPARE(parentsIn(script), QList<QWidget *>{window});
        QCOMPARE(service->routes(), reachable ? QStringList{exportRoute} : QStringList());
        QVERIFY(entries(downloads).isEmpty());
        QVERIFY(entries(work->path()).isEmpty());
    }

    void unwritableTargetWarnsAndKeepsTheOldFile_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::newRow("folder is a regular file") << "file as folder";
        QTest::newRow("no room for a temporary beside it") << "long name";
        QTest::newRow("read-only folder") << "read-only folder";
    }

    // Three ways the save can fail. The replace prompt is expected only when the target already
    // exists. Afterwards the folder listing must be unchanged and the old content intact.
    void unwritableTargetWarnsAndKeepsTheOldFile()
    {
        QFETCH(QString, setup);
        const QByteArray old = "{\"old\":true}\n";
        QString folder;
        QString target;
        bool exists = true;
        if (setup == QLatin1String("file as folder")) {
            // Fails for every user, root included: nothing can be created under a file.
            folder = work->path();
            const QString notAFolder = work->filePath(QStringLiteral("plain"));
            QVERIFY(writeFile(notAFolder, old));
            target = notAFolder + QStringLiteral("/fleet.json");
            // Nothing can exist under a plain file, so no replace prompt appears.
            exists = false;
        } else if (setup == QLatin1String("long name")) {
            // The file itself is fine, but a sibling with a longer name cannot be made, for
            // root as well: replacing it in place is not allowed.
            folder = work->path();
            // The name is 248 'f' characters plus ".json", 253 in all.
            target = work->filePath(QString(248, QLatin1Char('f')) + QStringLiteral(".json"));
            QVERIFY(writeFile(target, old));
        } else {
            // Skipped when the effective user is root.
            if (geteuid() == 0)
                QSKIP("permission bits do not stop root");
            folder = work->filePath(QStringLiteral("locked"));
            QVERIFY(QDir().mkpath(folder));
            target = folder + QStringLiteral("/fleet.json");
            QVERIFY(writeFile(target, old));
            // The folder keeps only read and search permission, so its files can be read but
            // nothing can be created in it; cleanup restores the write bit.
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        }
        const QStringList before = entries(folder);

        service->reply(exportRoute, 200, "{\"new\":true}");
        QList<Answer> answers{saveAs(target)};
        if (exists)
            answers.append(ModalDriver::press(QMessageBox::Yes));
        answers.append(ModalDriver::press(QMessageBox::Ok));
        ModalDriver script(answers);
        exportButton->click();

        QStringList expected{fileDialog};
        if (exists)
            expected.append(replacePrompt(target));
        expected.append(couldNotSave);
        QCOMPARE(shownBy(script), expected);
        // Only the last modal, the warning, has its parent checked.
        QCOMPARE(parentsIn(script).last(), window.data());
        QCOMPARE(entries(folder), before);
        if (exists)
            QCOMPARE(readAll(target), old);
        else
            QCOMPARE(readAll(work->filePath(QStringLiteral("plain"))), old);
    }

    // Replies are handed out in queue order: the first request gets "first", the second gets
    // "second".
    void secondClickDuringTheWait()
    {
        service->replyOnce(exportRoute, answer("{\"first\":1}", 400));
        service->replyOnce(exportRoute, answer("{\"second\":2}"));
        const QString first = work->filePath(QStringLiteral("first.json"));
        const QString second = work->filePath(QStringLiteral("second.json"));
        // The inner export finishes first, so its dialog opens first.
        ModalDriver script({saveAs(second), ModalDriver::press(QMessageBox::Ok), saveAs(first),
                            ModalDriver::press(QMessageBox::Ok)});
        // click() returns only once its export has finished, dialogs included, so this timer fires
        // 100 ms in, while the first export is still waiting, and starts a nested second export.
        QTimer::singleShot(100, exportButton, [this] { exportButton->click(); });
        exportButton->click();

        QCOMPARE(service->routes(), (QStringList{exportRoute, exportRoute}));
        QCOMPARE(shownBy(script), (QStringList{fileDialog, savedTo(second), fileDialog, savedTo(first)}));
        QCOMPARE(readAll(first), QByteArray("{\"first\":1}"));
        QCOMPARE(readAll(second), QByteArray("{\"second\":2}"));
    }

    void windowGoneDuringTheWait_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("closed") << "close";
        QTest::newRow("signed out") << "Sign out";
    }

    // The window is closed or signed out 100 ms in, while the reply is still pending. It must be
    // deleted, with no modal shown and nothing saved. The extra 50 ms wait lets any late reply
    // handling run before the check.
    void windowGoneDuringTheWait()
    {
        QFETCH(QString, how);
        service->reply(exportRoute, 200, "{\"sites\":[]}", 300);
        ModalDriver script; // no answers: any modal widget is dismissed
        // The timer is tied to the window, so it cannot fire once the window is gone.
        QTimer::singleShot(100, window, [this, how] {
            if (how == QLatin1String("close")) {
                window->close();
            } else {
                KORVEX_REQUIRE_BUTTON(button, window, how);
                button->click();
            }
        });
        exportButton->click();

        QVERIFY(window.isNull());
        QVERIFY(service->routes().contains(exportRoute));
        QTest::qWait(50);
        QCOMPARE(shownBy(script), QStringList());
        QVERIFY(entries(downloads).isEmpty());
    }

  private:
    // Lives for the whole run; HOME points here.
    QTemporaryDir home;
    std::unique_ptr<QTemporaryDir> work; // scratch folder of one test
    QString downloads;
    std::unique_ptr<FakeService> service;
    std::unique_ptr<ApiBaseOverride> base;
    // Becomes null once the window is deleted, which the teardown and windowGoneDuringTheWait
    // depend on.
    QPointer<MainWindow> window;
    QPointer<QPushButton> exportButton; // the window's Export button
};

QTEST_MAIN(ExportTest)
#include "tst_export.moc"
