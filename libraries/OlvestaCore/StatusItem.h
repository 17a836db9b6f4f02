#pragma once
// The desktop application's status item: its icon and its small menu, as a model that every
// front end shows the same way (the tray icon's menu, or the headless front end's printout).

#include <string>
#include <vector>

struct MenuItem {
    enum class Action { Separator, ShowOlvesta, Quit, InstallUpdate };
    Action action = Action::Separator;
    std::string title;
    // The key equivalent; empty for a separator.
    std::string key;

    bool IsSeparator() const { return action == Action::Separator; }
    bool operator==(const MenuItem&) const = default;
};

class StatusItem {
public:
    static constexpr const char* kNormalIcon = "tray_icon_Template";
    static constexpr const char* kUpdateIcon = "tray_icon_update";

    // The normal icon and the menu "Show Olvesta", a separator, "Quit".
    void BuildMenu();
    // The update icon, a separator added at the end, and "Install updates..." with a separator
    // below it at the top. Once: a second call changes nothing.
    void ShowUpdate();

    const std::string& Image() const { return mImage; }
    const std::vector<MenuItem>& Menu() const { return mMenu; }
    // The icon's line, then one line per item in menu order: "<n>. <title> [<key>]" or
    // "<n>. ----" for a separator.
    std::string Render() const;

private:
    std::string mImage;
    std::vector<MenuItem> mMenu;
    bool mUpdateShown = false;
};

// The front end that shows the status item. Called on the main thread whenever the icon or the
// menu changes; the front end calls AppDelegate::PerformMenuAction on the main thread when the
// user picks an item.
class StatusItemHost {
public:
    virtual ~StatusItemHost() = default;
    virtual void StatusItemChanged(const StatusItem& item) = 0;
};
