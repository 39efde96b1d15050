# Type stubs for the vexmire extension module.
