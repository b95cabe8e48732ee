# bash completion for vantrel-helperctl

_vantrel_helperctl() {
    local cur prev words cword
    _init_completion || return

    if [[ $prev == --socket ]]; then
        _filedir
        return
    fi

    # The command is the first word that is neither an option nor the path after --socket.
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --socket) ((i++)) ;;
            -*) ;;
            *)
                command=${words[i]}
                break
                ;;
        esac
    done

    if [[ $cur == -* ]]; then
        local options="--json --socket --help --version"
        [[ $command == logs ]] && options+=" --follow"
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    case $command in
        "")
            COMPREPLY=($(compgen -W "status ping start stop logs setup remove help" -- "$cur"))
            ;;
        start)
            # The Core's control socket, /tmp/QuorvexSocket_N.sock, comes first.
            if ((i + 1 == cword)); then
                COMPREPLY=($(compgen -G "${cur:-/tmp/QuorvexSocket_}*.sock"))
            fi
            ;;
    esac
} &&
    complete -F _vantrel_helperctl vantrel-helperctl
