// The system device enumerator: category enumerators, monikers and property bags over the plugged
// simulated devices.
#include "Internal.h"

namespace dshow::detail {
namespace {

class PropertyBag final : public IPropertyBag, public ObjectBase {
public:
    explicit PropertyBag(std::shared_ptr<SimDevice> device) : device_(std::move(device)) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return answerQuery(riid, object, {{&IID_IUnknown, this}, {&IID_IPropertyBag, this}});
    }
    DSHOW_OWN_REFCOUNT

    HRESULT Read(LPCOLESTR name, VARIANT* value, void*) override {
        if (name == nullptr || value == nullptr) return E_POINTER;
        const std::string property = toNarrow(name);
        if (const HRESULT injected = fault("IPropertyBag::Read", property); injected != S_OK) return injected;
        if (property == "FriendlyName") {
            if (!device_->name) return E_FAIL;
            return setText(*value, toWide(*device_->name).c_str());
        }
        if (property == "DevicePath") {
            switch (device_->path_kind) {
                case SimDevice::PathKind::Missing:
                    return E_FAIL;
                case SimDevice::PathKind::NullText:
                    VariantClear(value);
                    value->vt = VT_BSTR;
                    value->bstrVal = nullptr;
                    return S_OK;
                case SimDevice::PathKind::Number:
                    VariantClear(value);
                    value->vt = VT_I4;
                    value->lVal = 7;
                    return S_OK;
                case SimDevice::PathKind::Text:
                    return setText(*value, toWide(device_->path).c_str());
            }
        }
        return E_FAIL;
    }

private:
    static HRESULT setText(VARIANT& value, LPCOLESTR text) {
        VariantClear(&value);
        BSTR copy = SysAllocString(text);
        if (copy == nullptr) return E_OUTOFMEMORY;
        value.vt = VT_BSTR;
        value.bstrVal = copy;
        return S_OK;
    }

    std::shared_ptr<SimDevice> device_;
};

class Moniker final : public IMoniker, public ObjectBase {
public:
    Moniker(std::shared_ptr<SimDevice> device, unsigned generation)
        : device_(std::move(device)), generation_(generation) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return answerQuery(riid, object, {{&IID_IUnknown, this}, {&IID_IMoniker, this}});
    }
    DSHOW_OWN_REFCOUNT

    HRESULT BindToStorage(void*, IMoniker*, REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (const HRESULT injected = fault("IMoniker::BindToStorage"); injected != S_OK) return injected;
        if (!(riid == IID_IPropertyBag)) return E_NOINTERFACE;
        if (!device_->property_bag) return E_ACCESSDENIED;
        *object = static_cast<IPropertyBag*>(new PropertyBag(device_));
        return S_OK;
    }

    HRESULT BindToObject(void*, IMoniker*, REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        pollControl();
        if (const HRESULT injected = fault("IMoniker::BindToObject"); injected != S_OK) return injected;
        {
            std::lock_guard<std::mutex> lock(device_->mutex);
            if (!device_->plugged || device_->generation != generation_) return HRESULT_DEVICE_NOT_CONNECTED;
        }
        IBaseFilter* filter = createSourceFilter(device_, generation_);
        const HRESULT hr = filter->QueryInterface(riid, object);
        filter->Release();
        return hr;
    }

private:
    std::shared_ptr<SimDevice> device_;
    unsigned generation_;
};

class EnumMoniker final : public IEnumMoniker, public ObjectBase {
public:
    explicit EnumMoniker(std::vector<std::shared_ptr<SimDevice>> devices) : devices_(std::move(devices)) {
        for (const auto& device : devices_) {
            std::lock_guard<std::mutex> lock(device->mutex);
            generations_.push_back(device->generation);
        }
    }

    HRESULT QueryInterface(REFIID riid, void** object) override {
        return answerQuery(riid, object, {{&IID_IUnknown, this}, {&IID_IEnumMoniker, this}});
    }
    DSHOW_OWN_REFCOUNT

    HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) override {
        if (monikers == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
        if (const HRESULT injected = fault("IEnumMoniker::Next"); injected != S_OK) return injected;
        ULONG done = 0;
        while (done < count && position_ < devices_.size()) {
            monikers[done++] = new Moniker(devices_[position_], generations_[position_]);
            ++position_;
        }
        if (fetched != nullptr) *fetched = done;
        return done == count ? S_OK : S_FALSE;
    }

    HRESULT Skip(ULONG count) override {
        const std::size_t left = devices_.size() - position_;
        if (count > left) {
            position_ = devices_.size();
            return S_FALSE;
        }
        position_ += count;
        return S_OK;
    }

    HRESULT Reset() override {
        position_ = 0;
        return S_OK;
    }

private:
    std::vector<std::shared_ptr<SimDevice>> devices_;
    std::vector<unsigned> generations_;
    std::size_t position_ = 0;
};

class SystemDeviceEnum final : public ICreateDevEnum, public ObjectBase {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        return answerQuery(riid, object, {{&IID_IUnknown, this}, {&IID_ICreateDevEnum, this}});
    }
    DSHOW_OWN_REFCOUNT

    // An empty category answers S_FALSE and no enumerator.
    HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** enumerator, DWORD) override {
        if (enumerator == nullptr) return E_POINTER;
        *enumerator = nullptr;
        if (const HRESULT injected = fault("CreateClassEnumerator"); injected != S_OK) return injected;
        if (!(category == CLSID_VideoInputDeviceCategory)) return S_FALSE;
        auto devices = pluggedDevices();
        if (devices.empty()) return S_FALSE;
        *enumerator = new EnumMoniker(std::move(devices));
        return S_OK;
    }
};

}  // namespace

IUnknown* createSystemDeviceEnum() { return static_cast<ICreateDevEnum*>(new SystemDeviceEnum()); }

}  // namespace dshow::detail
