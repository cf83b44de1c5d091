// The driver image entry lands here.
