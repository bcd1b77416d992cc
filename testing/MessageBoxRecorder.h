// Records every message box that the process shows, on whichever thread shows
// it, for as long as the recorder lives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "port/msgbox.h"

namespace shdtest {

// The observer and the echo are process-wide: one recorder at a time. The
// constructor installs the observer (and, unless told otherwise, silences
// the echo); the destructor removes it and turns the echo back on. The
// observer holds the recorded state by a shared pointer, because the port
// layer calls a copy of it outside its own lock: a box shown by a worker
// thread while the recorder goes away still lands in live memory. Every call
// may be made from any thread.
class CMessageBoxRecorder {
public:
    struct Box {
        std::wstring text;
        std::wstring caption;
        bool bSampled = false;  // what the tap returned; false without a tap
    };
    // Called on the showing thread, outside the recorder's lock, before the
    // box is recorded: one fact that a test must sample at the moment the box
    // comes up (whether a queue held a record, say).
    using Tap = std::function<bool(const std::wstring& text, const std::wstring& caption)>;

    enum class EEcho { Silent, Keep };
    // CountsOnly: no list, for runs of many boxes whose memory is measured.
    enum class EKeep { List, CountsOnly };

    explicit CMessageBoxRecorder(EEcho echo = EEcho::Silent, Tap fnTap = {}, EKeep keep = EKeep::List)
        : m_spState(std::make_shared<CState>()), m_bSilenced(echo == EEcho::Silent)
    {
        m_spState->m_fnTap = std::move(fnTap);
        m_spState->m_bKeepList = keep == EKeep::List;
        if (m_bSilenced) {
            port::SetMessageBoxEcho(false);
        }
        port::SetMessageBoxObserver([spState = m_spState](const std::wstring& text, const std::wstring& caption) {
            Box box{text, caption, spState->m_fnTap ? spState->m_fnTap(text, caption) : false};
            std::lock_guard<std::mutex> lock(spState->m_mutex);
            ++spState->m_nCount;
            ++spState->m_mapCounts[caption + L": " + text];
            if (spState->m_bKeepList) {
                spState->m_vecBoxes.push_back(std::move(box));
            }
            spState->m_cv.notify_all();
        });
    }
    ~CMessageBoxRecorder()
    {
        port::SetMessageBoxObserver({});
        if (m_bSilenced) {
            port::SetMessageBoxEcho(true);
        }
    }
    CMessageBoxRecorder(const CMessageBoxRecorder&) = delete;
    CMessageBoxRecorder& operator=(const CMessageBoxRecorder&) = delete;

    std::vector<Box> Boxes() const
    {
        std::lock_guard<std::mutex> lock(m_spState->m_mutex);
        return m_spState->m_vecBoxes;
    }
    std::vector<std::wstring> Texts() const
    {
        std::vector<std::wstring> vecTexts;
        for (Box& box : Boxes()) {
            vecTexts.push_back(std::move(box.text));
        }
        return vecTexts;
    }
    size_t Count() const
    {
        std::lock_guard<std::mutex> lock(m_spState->m_mutex);
        return m_spState->m_nCount;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_spState->m_mutex);
        m_spState->m_nCount = 0;
        m_spState->m_mapCounts.clear();
        m_spState->m_vecBoxes.clear();
    }
    // How often each box came up, keyed "caption: text".
    std::map<std::wstring, size_t> Counts() const
    {
        std::lock_guard<std::mutex> lock(m_spState->m_mutex);
        return m_spState->m_mapCounts;
    }
    // Waits until n boxes have been recorded or the time is up, and returns
    // what was recorded either way: the caller's assertions say what was due.
    std::vector<Box> WaitFor(size_t n, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> lock(m_spState->m_mutex);
        m_spState->m_cv.wait_for(lock, timeout, [&] { return m_spState->m_nCount >= n; });
        return m_spState->m_vecBoxes;
    }

private:
    struct CState {
        std::mutex m_mutex;
        std::condition_variable m_cv;
        size_t m_nCount = 0;
        std::map<std::wstring, size_t> m_mapCounts;
        std::vector<Box> m_vecBoxes;
        // Set before the observer is installed, read-only after.
        Tap m_fnTap;
        bool m_bKeepList = true;
    };
    std::shared_ptr<CState> m_spState;
    bool m_bSilenced;
};

}  // namespace shdtest
