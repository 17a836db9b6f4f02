// olvesta-launcher: started by pkexec for the desktop application, it runs the daemon beside it
// with "-b" for the asking user, or signals a daemon it started for that user.

#include "OlvestaLauncher.h"

int main(int argc, char** argv)
{
    return OlvestaLauncher::Main(argc, argv);
}
