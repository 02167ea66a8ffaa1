// The sidebar: the modules in six collapsible groups inside a scrollable
// list. It owns its navigation state; choosing a module is announced with
// moduleChosen, and the window decides what rendering it means.
#pragma once

#include <QFrame>
#include <QString>

#include <map>
#include <vector>

class QPushButton;
class QScrollArea;

namespace pavro {

class SidebarPanel : public QFrame {
    Q_OBJECT

  public:
    struct NavGroup {
        bool expanded = false;
        std::vector<QPushButton*> buttons;
        QString title;
        QFrame* frame = nullptr;
        QFrame* items_frame = nullptr;
        QPushButton* header = nullptr;
    };

    explicit SidebarPanel(QWidget* parent = nullptr);

    void toggle_group(const QString& key);
    // Opens the group of `name` when it is closed; never closes one.
    void expand_for_module(const QString& name);
    // The navigation steps of a rendering: the group of `name` opens and its
    // button alone carries the active style.
    void mark_current(const QString& name);
    void _scroll_sidebar(int wheel_delta);
    void _refresh_sidebar_layout();

    const std::map<QString, QPushButton*>& nav() const { return _nav; }
    const std::map<QString, NavGroup>& nav_groups() const { return _nav_groups; }
    QScrollArea* canvas() const { return _canvas; }

  signals:
    // The user pressed the button of module `name`.
    void moduleChosen(const QString& name);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void _build();
    void _schedule_layout_refresh();

    QScrollArea* _canvas = nullptr;
    QWidget* _content = nullptr;
    std::map<QString, QPushButton*> _nav;
    std::map<QString, NavGroup> _nav_groups;
    std::map<QString, QString> _nav_group_of;
};

}  // namespace pavro
