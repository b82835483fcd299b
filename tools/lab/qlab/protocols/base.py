"""The base class of the device-side protocols (see the package comment)."""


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
