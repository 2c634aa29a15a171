# bash completion for quelk-client                                -*- shell-script -*-

_quelk_client()
{
    local cur prev words cword
    _init_completion || return

    local commands="run resume check doctor status machines clean"
    local run_options="--slot --slot-number --fresh --links --outbox --check --no-check
        --verbose --checkpoint-period --ncpus --cpu-limit --max-up --max-down --daily-xfer-mb
        --pref --prefs-xml --proxy --host --init --project-prefs --result --wu --app-name
        --project-dir --user-name --sandbox --window --elapsed --cpu-time --client-version
        --no-init-data --init-data-file --client-pid --shm --shm-key --shm-size
        --no-heartbeat --heartbeat-period --wss --max-wss --at --keys --no-keys
        --stdin-commands --restart --restart-wait --timeout --grace --upload-result --events
        --progress --progress-interval --quiet --app --help --version"

    if ((cword == 1)); then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi

    # Job arguments after "--" are vmtender's.
    local i
    for ((i = 2; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            COMPREPLY=($(compgen -W "--trickle --ncpus --memory_size_mb --vmimage
                --register_only" -- "$cur"))
            return
        fi
    done

    case ${words[1]} in
        run)
            case $prev in
                --slot | --outbox) _filedir -d; return ;;
                --app) COMPREPLY=($(compgen -c -- "$cur")); return ;;
                --prefs-xml | --init-data-file | --project-prefs | --events) _filedir; return ;;
                --shm) COMPREPLY=($(compgen -W "sysv mmap none" -- "$cur")); return ;;
                --progress) COMPREPLY=($(compgen -W "auto bar lines none" -- "$cur")); return ;;
                --client-pid) COMPREPLY=($(compgen -W "self 0 dead" -- "$cur")); return ;;
                --at)
                    COMPREPLY=($(compgen -W "10:suspend 20:resume 30:quit 30:abort" -- "$cur"))
                    return ;;
            esac
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "$run_options" -- "$cur"))
            elif ((cword == 2)); then
                _filedir -d
            fi
            ;;
        resume | status)
            if [[ $cur == -* ]]; then
                [[ ${words[1]} == status ]] && COMPREPLY=($(compgen -W "--json" -- "$cur")) ||
                    COMPREPLY=($(compgen -W "$run_options" -- "$cur"))
            else
                _filedir -d
            fi
            ;;
        check)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--vmimage --json" -- "$cur"))
            else
                _filedir -d
            fi
            ;;
        doctor)
            case $prev in
                --slots | --proc | --dev) _filedir -d; return ;;
            esac
            COMPREPLY=($(compgen -W "--json --slots --no-probe --proc --dev" -- "$cur"))
            ;;
        machines)
            COMPREPLY=($(compgen -W "--json" -- "$cur"))
            ;;
        clean)
            # The machines made for jobs, from VirtualBox (or the stand-in first on PATH).
            local names
            names=$(VBoxManage list vms 2>/dev/null | sed -n 's/^"\(quelk_[0-9a-f]*\)" {.*/\1/p')
            COMPREPLY=($(compgen -W "$names" -- "$cur"))
            ;;
    esac
} &&
    complete -F _quelk_client quelk-client
