# Endpoints are fixed at build time. Every key below may be overridden with -DKEY=value;
# the defaults point at reserved example domains so that an unconfigured build talks to nobody.
set(HOMEPAGE_BASE_URL "https://www.lumora.example" CACHE STRING "Public homepage origin (manifests, help, docs, downloads)")
set(CUSTOMER_FRONTEND_URL "https://app.lumora.example" CACHE STRING "Customer web application origin")
set(GIT_API_BASE_URL "https://gitlab.lumora.example/api/v4" CACHE STRING "GitLab REST API base, ending in /api/v4")
set(REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT "3005" CACHE STRING "Gateway port of the local-development deployment")
set(CORVANE_PLATFORM_VSCODE_VSIX_URL "" CACHE STRING "Direct download URL of the editor extension package (optional)")
set(SENTRY_DSN "not-configured" CACHE STRING "Error-reporting DSN; not-configured or empty turns reporting off")
set(FRONTEND_URL "https://platform.lumora.example" CACHE STRING "Platform web application on the maker's hosting")
set(REMOTE_DEVELOPMENT_GATEWAY_BASE_DOMAIN "gateway.lumora.example" CACHE STRING "Base domain of the remote-development gateway")
set(BACKEND_API_BASE_URL "https://api.lumora.example" CACHE STRING "Compiled backend API base URL")
set(LEGACY_BACKEND_HOSTS "corvane.example;www.corvane.example;app.corvane.example;api.corvane.example"
    CACHE STRING "Host names of the platform's former public domain (backend URLs on them are ignored)")
set(LEGACY_GITLAB_HOSTS "git.corvane.example" CACHE STRING "Former GitLab host names")
set(CANONICAL_GITLAB_HOST "gitlab.lumora.example" CACHE STRING "Current GitLab host name replacing the former ones")

function(lumora_cxx_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

function(lumora_cxx_string_list out values)
  set(items "")
  foreach(item IN LISTS values)
    lumora_cxx_string(quoted "${item}")
    string(APPEND items "${quoted}, ")
  endforeach()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

function(lumora_generate_build_settings output)
  foreach(key HOMEPAGE_BASE_URL CUSTOMER_FRONTEND_URL GIT_API_BASE_URL REMOTE_DEVELOPMENT_GATEWAY_LOCAL_PORT
              CORVANE_PLATFORM_VSCODE_VSIX_URL SENTRY_DSN FRONTEND_URL REMOTE_DEVELOPMENT_GATEWAY_BASE_DOMAIN
              BACKEND_API_BASE_URL CANONICAL_GITLAB_HOST)
    lumora_cxx_string(LUMORA_Q_${key} "${${key}}")
  endforeach()
  lumora_cxx_string_list(LUMORA_Q_LEGACY_BACKEND_HOSTS "${LEGACY_BACKEND_HOSTS}")
  lumora_cxx_string_list(LUMORA_Q_LEGACY_GITLAB_HOSTS "${LEGACY_GITLAB_HOSTS}")
  lumora_cxx_string(LUMORA_Q_VERSION "${PROJECT_VERSION}")
  lumora_cxx_string(LUMORA_Q_BUILD_NUMBER "${LUMORA_BUILD_NUMBER}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in ${output} @ONLY)
endfunction()
