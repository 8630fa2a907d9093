# lf_web_page(name dir) type-checks and bundles the TypeScript page in dir (package.json,
# package-lock.json, tsconfig.json, src/main.ts and the template src/page.html) into one
# self-contained HTML file, ${CMAKE_BINARY_DIR}/web/<name>.html, with its script inline.
# `npm ci` installs the locked packages into the build tree, so the sources stay clean and build
# directories never share an install; it runs again only when the lock file changes. The sources
# are copied beside that install, so tsc and esbuild find the page's libraries by the usual
# node_modules lookup.
find_program(LF_NPM npm REQUIRED)

function(lf_web_page name dir)
  set(src ${CMAKE_SOURCE_DIR}/${dir})
  set(work ${CMAKE_BINARY_DIR}/web/${name})
  set(bin ${work}/node_modules/.bin)
  set(installed ${work}/node_modules/.package-lock.json)
  file(MAKE_DIRECTORY ${work})
  add_custom_command(
    OUTPUT ${installed}
    COMMAND ${CMAKE_COMMAND} -E copy ${src}/package.json ${src}/package-lock.json ${work}
    COMMAND ${LF_NPM} ci --no-audit --no-fund --prefer-offline --loglevel=error
    WORKING_DIRECTORY ${work}
    DEPENDS ${src}/package.json ${src}/package-lock.json
    COMMENT "installing the build tools of the ${name} page (npm ci)")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${src}/src/*.ts ${src}/src/*.tsx)
  set(out ${CMAKE_BINARY_DIR}/web/${name}.html)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${work}/src
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${src}/src ${work}/src
    COMMAND ${CMAKE_COMMAND} -E copy ${src}/tsconfig.json ${work}
    COMMAND ${bin}/tsc -p ${work}/tsconfig.json
    COMMAND ${bin}/esbuild ${work}/src/main.ts --bundle --minify --format=iife --target=es2020
            --log-level=warning --outfile=${work}/bundle.js
    COMMAND ${CMAKE_COMMAND} -DTEMPLATE=${src}/src/page.html -DSCRIPT=${work}/bundle.js
            -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/inline_script.cmake
    DEPENDS ${installed} ${sources} ${src}/src/page.html ${src}/tsconfig.json
            ${CMAKE_SOURCE_DIR}/cmake/inline_script.cmake
    COMMENT "bundling the ${name} page")
endfunction()
