// The key/value data container behind IZRData.
#include <string>
#include <unordered_map>
#include <vector>

#include "ZRCommon.h"
#include "port/sync.h"

namespace {

// Keeps keyed values and appended items apart: the values sit in a vector in first-set order with
// a hash map from key to position, the items in a vector of their own. Setters go through Slot,
// which empties the old value first, and getters through Find. The container owns one reference on
// each nested container, and a caller that is handed one gets another.
class CZRData final : public IZRData {
public:
    // The count starts at 1 for whoever creates the object, so no AddRef follows the new.
    CZRData() : m_lRef(1) {}

    CZRData(const CZRData&) = delete;
    CZRData& operator=(const CZRData&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override
    {
        if (ppvObject == nullptr) {
            return E_POINTER;
        }
        *ppvObject = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IZRData)) {
            return E_NOINTERFACE;
        }
        *ppvObject = static_cast<IZRData*>(this);
        AddRef();
        return S_OK;
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_lRef)); }

    ULONG STDMETHODCALLTYPE Release() override
    {
        // The result is kept in a local because m_lRef is gone once the object is deleted.
        LONG lRef = InterlockedDecrement(&m_lRef);
        if (lRef == 0) {
            delete this;
        }
        return static_cast<ULONG>(lRef);
    }

    HRESULT GetDWord(BSTR key, DWORD* pValue) override
    {
        if (pValue == nullptr) {
            return E_POINTER;
        }
        const Value* pEntry = Find(key);
        // Kinds are not converted: a key set with SetString to "5" fails here.
        if (pEntry == nullptr || pEntry->kind != Kind::DWord) {
            return E_FAIL;
        }
        *pValue = pEntry->dwValue;
        return S_OK;
    }

    HRESULT GetString(BSTR key, BSTR* pValue) override
    {
        if (pValue == nullptr) {
            return E_POINTER;
        }
        *pValue = nullptr;
        const Value* pEntry = Find(key);
        // The pointer handed out is the stored one, so it ends when the key is set again or the
        // container is destroyed.
        if (pEntry == nullptr || pEntry->kind != Kind::String) {
            return E_FAIL;
        }
        *pValue = pEntry->bstrValue;
        return S_OK;
    }

    HRESULT GetCount(DWORD* pCount) override
    {
        if (pCount == nullptr) {
            return E_POINTER;
        }
        *pCount = static_cast<DWORD>(m_vecItems.size());
        return S_OK;
    }

    HRESULT SetDWord(BSTR key, DWORD value) override
    {
        Value& entry = Slot(key);
        entry.kind = Kind::DWord;
        entry.dwValue = value;
        return S_OK;
    }

    HRESULT SetString(BSTR key, BSTR value) override
    {
        // Made before the slot is touched: a failed copy changes nothing.
        BSTR bstrCopy = SysAllocString(value ? value : L"");
        if (bstrCopy == nullptr) {
            return E_OUTOFMEMORY;
        }
        // From here the slot owns the copy; if no slot can be made, the lambda frees it and the
        // exception goes on to the caller.
        Value& entry = SlotOrFree(key, [bstrCopy] { SysFreeString(bstrCopy); });
        entry.kind = Kind::String;
        entry.bstrValue = bstrCopy;
        return S_OK;
    }

    HRESULT AppendItem(IZRData** ppItem) override
    {
        if (ppItem == nullptr) {
            return E_POINTER;
        }
        *ppItem = nullptr;
        // Room is made first, so push_back cannot throw and leak the new item.
        m_vecItems.reserve(m_vecItems.size() + 1);
        CZRData* pItem = new CZRData();  // the container's reference
        m_vecItems.push_back(pItem);
        // The count is now 2: one for m_vecItems, one for the caller.
        pItem->AddRef();
        *ppItem = pItem;
        return S_OK;
    }

    HRESULT AddArray(BSTR key, IZRData** ppArray) override
    {
        if (ppArray == nullptr) {
            return E_POINTER;
        }
        *ppArray = nullptr;
        // Made before the slot is emptied, so a failed allocation leaves the key's old value in
        // place.
        CZRData* pArray = new CZRData();  // the container's reference
        Value& entry = SlotOrFree(key, [pArray] { pArray->Release(); });
        entry.kind = Kind::Array;
        entry.pArray = pArray;
        pArray->AddRef();
        *ppArray = pArray;
        return S_OK;
    }

    HRESULT GetArray(BSTR key, IZRData** ppArray) override
    {
        if (ppArray == nullptr) {
            return E_POINTER;
        }
        *ppArray = nullptr;
        const Value* pEntry = Find(key);
        if (pEntry == nullptr || pEntry->kind != Kind::Array) {
            return E_FAIL;
        }
        pEntry->pArray->AddRef();
        *ppArray = pEntry->pArray;
        return S_OK;
    }

    HRESULT GetItem(DWORD index, IZRData** ppItem) override
    {
        if (ppItem == nullptr) {
            return E_POINTER;
        }
        *ppItem = nullptr;
        // With 3 items the valid indexes are 0 to 2; an empty container refuses every index.
        if (index >= m_vecItems.size()) {
            return E_INVALIDARG;
        }
        m_vecItems[index]->AddRef();
        *ppItem = m_vecItems[index];
        return S_OK;
    }

private:
    enum class Kind { None, DWord, String, Array };

    // Owns its text or its array.
    struct Value {
        Kind kind = Kind::None;
        DWORD dwValue = 0;
        BSTR bstrValue = nullptr;
        IZRData* pArray = nullptr;

        // Value has no destructor, so the copies made when the vector grows free nothing.
        // Ownership ends only here, and the reset to nulls makes a second call harmless.
        void Clear()
        {
            if (bstrValue != nullptr) {
                SysFreeString(bstrValue);
            }
            if (pArray != nullptr) {
                pArray->Release();
            }
            *this = Value();
        }
    };

    // Private, so that only Release destroys a container. Nested containers are always created by
    // their parent and cannot be inserted from outside, so these releases cannot run in a circle.
    ~CZRData()
    {
        for (auto& entry : m_vecEntries) {
            entry.second.Clear();
        }
        for (IZRData* pItem : m_vecItems) {
            pItem->Release();
        }
    }

    // A null key and an empty key give the same text and so name the same entry.
    static std::wstring KeyText(BSTR key) { return key ? std::wstring(key) : std::wstring(); }

    const Value* Find(BSTR key) const
    {
        auto it = m_mapIndex.find(KeyText(key));
        return it == m_mapIndex.end() ? nullptr : &m_vecEntries[it->second].second;
    }

    // The key's value emptied for a new one; a new key goes to the end.
    Value& Slot(BSTR key)
    {
        std::wstring strKey = KeyText(key);
        auto it = m_mapIndex.find(strKey);
        if (it != m_mapIndex.end()) {
            Value& entry = m_vecEntries[it->second].second;
            entry.Clear();
            return entry;
        }
        // With the room reserved, only the map insertion can still throw, and it comes before the
        // vector changes. The map thus never holds a position without an entry: with two entries,
        // the new key is mapped to 2 and then lands at 2.
        m_vecEntries.reserve(m_vecEntries.size() + 1);
        // The map copies the key, which leaves strKey free to be moved into the entry.
        m_mapIndex.emplace(strKey, m_vecEntries.size());
        m_vecEntries.emplace_back(std::move(strKey), Value());
        return m_vecEntries.back().second;
    }

    // Slot() for a value made beforehand, which is freed when no slot can be made.
    template <typename FreeValue>
    Value& SlotOrFree(BSTR key, FreeValue freeValue)
    {
        try {
            return Slot(key);
        } catch (...) {
            freeValue();
            throw;
        }
    }

    volatile LONG m_lRef;
    std::vector<std::pair<std::wstring, Value>> m_vecEntries;  // in the order keys were first set
    std::unordered_map<std::wstring, size_t> m_mapIndex;       // key to its place in m_vecEntries
    std::vector<IZRData*> m_vecItems;                          // one reference each
};

}  // namespace

namespace Util::Data {

HRESULT CreateZRData(IZRData** ppData)
{
    // Only a null ppData is answered with a code; a failed new throws.
    if (ppData == nullptr) {
        return E_POINTER;
    }
    *ppData = new CZRData();
    return S_OK;
}

}  // namespace Util::Data
