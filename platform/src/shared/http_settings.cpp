// The time-outs the program hands the layer at start, kept once for both
// systems' halves.
#include "port/http_settings.h"
#include "port/annotated_mutex.h"

namespace {
struct CHttpSettingsStore {
    port::CMutex m_mtx;
    port::HttpSettings m_settings SHD_GUARDED_BY(m_mtx);
};

// Never destroyed: workers may still send while the process exits.
CHttpSettingsStore& Store()
{
    static CHttpSettingsStore* s_pStore = new CHttpSettingsStore;
    return *s_pStore;
}
}  // namespace

namespace port {
void SetHttpSettings(const HttpSettings& settings)
{
    CHttpSettingsStore& store = Store();
    port::CMutexLock lock(store.m_mtx);
    store.m_settings = settings;
}

HttpSettings GetHttpSettings()
{
    CHttpSettingsStore& store = Store();
    port::CMutexLock lock(store.m_mtx);
    return store.m_settings;
}
}  // namespace port
