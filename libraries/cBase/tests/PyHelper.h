#pragma once
// A python3 helper process for socket tests: runs a script (optionally inside a network
// namespace through `ip netns exec`), hands back the first line it prints (a port, or "ready"),
// and lets the test read what it prints later. Killed and reaped by the destructor.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

class PyHelper {
public:
    explicit PyHelper(const std::string& script, const std::string& netns = "") {
        int out[2];
        if (pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<std::string> args;
        if (!netns.empty())
            args = {"ip", "netns", "exec", netns, "python3", "-u", "-c", script};
        else
            args = {"python3", "-u", "-c", script};
        mPid = fork();
        if (mPid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        mOut = fdopen(out[0], "r");
        mFirstLine = ReadLine();
    }
    ~PyHelper() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            int st = 0;
            waitpid(mPid, &st, 0);
        }
        if (mOut != nullptr)
            fclose(mOut);
    }
    PyHelper(const PyHelper&) = delete;
    PyHelper& operator=(const PyHelper&) = delete;

    const std::string& FirstLine() const { return mFirstLine; }
    int Port() const { return std::stoi(mFirstLine); }
    // The next line the script prints, without its newline; empty at its end.
    std::string ReadLine() {
        std::string line;
        int c;
        while ((c = fgetc(mOut)) != EOF && c != '\n')
            line.push_back(static_cast<char>(c));
        return line;
    }

private:
    pid_t mPid = -1;
    FILE* mOut = nullptr;
    std::string mFirstLine;
};
