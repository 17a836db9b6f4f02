/*
 * Builds the status item's menu as plain data, changes it once when an update is ready and prints
 * it as numbered lines. BuildMenu resets everything, so ShowUpdate can act again afterwards.
 */
#include "StatusItem.h"

void StatusItem::BuildMenu()
{
    mImage = kNormalIcon;
    mMenu = {
        {MenuItem::Action::ShowOlvesta, "Show Olvesta", "s"},
        {},
        {MenuItem::Action::Quit, "Quit", "q"},
    };
    mUpdateShown = false;
}

void StatusItem::ShowUpdate()
{
    if (mUpdateShown)
        return;
    mUpdateShown = true;
    mImage = kUpdateIcon;
    // Three items become six: install, separator, show, separator, quit, separator.
    mMenu.push_back({});
    mMenu.insert(mMenu.begin(), MenuItem{});
    mMenu.insert(mMenu.begin(), MenuItem{MenuItem::Action::InstallUpdate, "Install updates...", "s"});
}

std::string StatusItem::Render() const
{
    std::string out = "icon: " + mImage + "\n";
    int n = 0;
    for (const MenuItem& item : mMenu) {
        out += std::to_string(++n) + ". ";
        out += item.IsSeparator() ? std::string("----") : item.title + " [" + item.key + "]";
        out += "\n";
    }
    return out;
}
