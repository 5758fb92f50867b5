#pragma once

#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

// Drives the modal widgets (dialogs, message boxes) that the code under test opens while the
// driver lives: records each one once, in order of opening, and answers it with the next scripted
// answer, or with `otherwise` once the script has run out. Answers run from their own zero timer,
// so the watch goes on inside the modal loops they start. A modal widget already open when the
// driver starts is left alone.
class ModalDriver
{
  public:
    using Answer = std::function<void(QWidget *)>;

    // What a modal widget showed as it opened. The message box fields stay empty for others.
    struct Opened
    {
        const QMetaObject *type = nullptr;
        QString title;
        QWidget *parent = nullptr; // to compare with: the parent may be gone by now
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
        Qt::TextFormat textFormat = Qt::AutoText;

        bool is(const QMetaObject &kind) const { return type && type->inherits(&kind); }
    };

    explicit ModalDriver(QList<Answer> script = {}, Answer otherwise = dismissModal);
    ModalDriver(const ModalDriver &) = delete;
    ModalDriver &operator=(const ModalDriver &) = delete;

    // Rejects a dialog; closes any other modal widget.
    static void dismissModal(QWidget *modal);
    // Presses `which` on a message box; dismisses anything else, or a box without that button.
    static Answer press(QMessageBox::StandardButton which);

    // Runs for each modal widget as it opens, before it is answered: the place to record what
    // Opened does not hold.
    std::function<void(QWidget *)> onOpen;

    // Every modal widget answered so far, in order of opening.
    const QList<Opened> &opened() const { return m_opened; }
    int openedCount() const { return int(m_opened.size()); }
    void stop() { m_timer.stop(); }

  private:
    static Opened describe(QWidget *modal);
    void poll();

    QTimer m_timer;
    QList<Answer> m_script;
    Answer m_otherwise;
    QList<QPointer<QWidget>> m_seen;
    QList<Opened> m_opened;
    QPointer<QWidget> m_openAtStart;
};

// Processes events until `condition` holds or `timeoutMs` runs out; returns the condition.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 5000);
