#pragma once

// ErrorMessage: an operating-system error number with the system's description of it, for log
// lines ("%S" / "%ls"). A plain value, never sent.

#include <string>

class ErrorMessage {
public:
    // The calling thread's current errno.
    ErrorMessage();
    explicit ErrorMessage(unsigned int code);
    ErrorMessage(const ErrorMessage& other) = default;
    ErrorMessage& operator=(const ErrorMessage& other) = default;

    // Sets the code and appends its description to the text.
    void PutCode(unsigned int code);

    unsigned int GetCode() const { return mCode; }
    const std::wstring& GetText() const { return mText; }
    const wchar_t* c_str() const { return mText.c_str(); }

private:
    unsigned int mCode = 0;
    std::wstring mText;
};
