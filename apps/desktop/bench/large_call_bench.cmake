# The benchmark drives the built program.
add_dependencies(${name} lumenarch-desktop)
