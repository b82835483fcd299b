"""The base class of the device-side protocols (see the package comment) and
the fault bookkeeping the protocols with armed faults share."""


class Protocol:
    def __init__(self, device, port):
        self.device = device  # qlab.device.Device
        self.port = port      # qlab.ptyport.PtyPort

    def on_bytes(self, data):
        pass

    def on_booted(self):
        pass

    def on_reset(self, unplugged):
        pass

    def on_flashed(self):
        pass


def arm_fault(fault):
    """An armed copy of a checked fault, `skip` and `times` filled in."""
    armed = dict(fault)
    armed["skip"] = fault.get("skip", 0)
    armed["times"] = fault.get("times", 1)
    return armed


def take_fault(faults, matches):
    """The armed fault that takes this event, if any. Every armed fault for
    which `matches(fault)` holds counts the event against its `skip`; the
    first one with nothing left to skip takes it and is disarmed once its
    `times` are used up. `faults` is changed in place."""
    chosen = None
    for fault in list(faults):
        if not matches(fault):
            continue
        if fault["skip"] > 0:
            fault["skip"] -= 1
            continue
        if chosen is None:
            chosen = fault
            fault["times"] -= 1
            if fault["times"] <= 0:
                faults.remove(fault)
    return chosen
