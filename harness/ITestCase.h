// What the test-case manager asks of a test case, and how a test case tells
// the manager that its run has ended.
#pragma once

#include "port/types.h"

class ITestCaseCallBack {
public:
    // Called once for each Run, when the run has ended: inside Run itself, or
    // later from a handler on the main thread while the manager pumps messages.
    virtual void OnTestCaseFinished() = 0;

protected:
    // Nobody deletes a test case's sink through this interface.
    ~ITestCaseCallBack() = default;
};

class ITestCase {
public:
    virtual ~ITestCase() = default;

    // The manager hands itself over before the test case enters its list.
    virtual void SetCallBack(ITestCaseCallBack* pCallBack) = 0;
    // Called once, when the test case is picked.
    virtual void Init() = 0;
    // Starts the run; the manager does not use the result.
    virtual BOOL Run() = 0;
    // The verdict: nonzero means passed.
    virtual BOOL Check() = 0;
};
