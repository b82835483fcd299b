"""The device lab: simulated serial devices on pseudo-terminals, their
launcher and the description that drives them and the stand-in tool."""
