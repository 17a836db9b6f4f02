#pragma once
// What both front ends of the desktop application read from their environment at start: the
// user's home and the periods a test bed shortens.

#include <chrono>
#include <string>

#include "AppDelegate.h"
#include "Utils.h"

class OlvestaSettings {
public:
    // HOME when it is an absolute path, else the user database's home of this user.
    static std::string UserHome();
    // Milliseconds from the environment variable name, else fallback.
    static std::chrono::milliseconds Period(const char* name, std::chrono::milliseconds fallback);
    // The launcher's and the delegate's settings of this installation and environment.
    static UtilsConfig Launcher();
    static AppDelegateConfig Delegate(const UtilsConfig& launcher);
    // Sets up the updater for this installation and makes it the delegate's update checker.
    static void InstallUpdater(AppDelegate& app, Utils& utils, UtilsHost& host, const UtilsConfig& launcher);
};
