#pragma once
// The one-shot task that nearly every caller uses: calls a plain function with one argument on
// a pooled worker. Create it on the heap and call Start(nullptr) (must run) or
// StartNoWait(nullptr) (may be skipped); after that call the task is no longer the caller's.
// The argument is not owned and must stay valid until the function has run (or been skipped).

#include <set>
#include <string>

#include "Mutex.h"
#include "RunOnceThread.h"

class RunFunctionThread : public RunOnceThread {
public:
    using Function = void (*)(char*);

    // name is usually the qualified name of the function; skip (may be null) is called with the
    // argument when the task is skipped.
    RunFunctionThread(Function function, char* argument, std::string const& name,
                      Function skip = nullptr, Condition* done = nullptr, bool mustRun = true);
    ~RunFunctionThread() override;

    // "RunFunctionThread for " followed by the name.
    std::string GetMyClassName() const override;
    // Calls the function with the argument.
    void ThreadContent() override;
    // Calls the skip function, then deletes the tasks skipped earlier and keeps this one until
    // the next skip.
    void DoSkip() override;

    // Skipped tasks not yet deleted.
    static std::set<RunFunctionThread*>& sDeleteList;  // never destroyed
    static Mutex& sDeleteListMutex;

private:
    char* mArgument;
    Function mFunction;
    std::string mName;
    Function mSkip;
};
